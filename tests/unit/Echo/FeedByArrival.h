#pragma once
// Feeds the recorder's echo canceller both capture streams of a timeline as the recorder receives them:
// in the order of arrival, with their arrival times.
#include <functional>
#include <vector>

#include "Services/Recording/EchoCanceller.h"
#include "support/CaptureTimeline.h"

namespace pill::test {

// The samples of a stream from sample `from` on.
using StreamSamples = std::function<std::vector<float>(long from, long count)>;

// Feeds both streams' buffers captured by `endMs`; `onOutput` gets what each microphone buffer gave back.
// Returns how many microphone samples were processed before the first reference came (they are paired
// with silence).
inline long feedByArrival(const CaptureTimeline& streams, EchoCanceller& ec, long endMs, const StreamSamples& mic,
                          const StreamSamples& reference,
                          const std::function<void(const EchoCanceller::Output&)>& onOutput = {}) {
    long micBeforeReference = 0;
    bool referenceCame = false;
    for (const CaptureTimeline::Arrival& a : streams.arrivals(endMs)) {
        if (a.reference) {
            const long n = streams.reference.fragment;
            ec.addReference(reference(a.fragment * n, n), a.stampMs);
            referenceCame = true;
        } else {
            const long n = streams.mic.fragment;
            const EchoCanceller::Output out = ec.process(mic(a.fragment * n, n), a.stampMs);
            if (onOutput) onOutput(out);
            if (!referenceCame) micBeforeReference += n;
        }
    }
    return micBeforeReference;
}

}  // namespace pill::test
