#pragma once
// Two capture streams on one timeline, as the recorder receives them: each stream's fragments end at its
// start plus whole fragments, and arrive `delivery` (per fragment) later, but never before the stream's
// previous fragment; both streams go to the echo canceller in the order of arrival, with their arrival
// times. The reference may pause: its capture stops for `referencePauseMs` at `referencePauseAtMs` (a
// fragment boundary), and its samples go on from where they stopped.
#include <algorithm>
#include <functional>
#include <vector>

#include "Services/Recording/EchoCanceller.h"

namespace pill::test {

struct TimedStreams {
    // The samples of a stream from sample `from` on.
    using Samples = std::function<std::vector<float>(long from, long count)>;

    long micStartMs = 0, micFragment = 1600;
    long referenceStartMs = 0, referenceFragment = 1600;
    long referencePauseAtMs = -1, referencePauseMs = 0;
    std::function<long(long fragment)> micDelivery = [](long) { return 3L; };
    std::function<long(long fragment)> referenceDelivery = [](long) { return 3L; };

    // Feeds both streams' fragments captured by `endMs`; `onOutput` gets what each microphone fragment
    // gave back. Returns how many microphone samples were processed before the first reference came (they
    // are paired with silence).
    long feed(EchoCanceller& ec, long endMs, const Samples& mic, const Samples& reference,
              const std::function<void(const EchoCanceller::Output&)>& onOutput = {}) const {
        struct Arrival {
            long ms;
            bool reference;
            long fragment;
        };
        std::vector<Arrival> arrivals;
        long last = 0;
        for (long f = 0; micStartMs + (f + 1) * micFragment / 16 <= endMs; ++f) {
            last = std::max(last, micStartMs + (f + 1) * micFragment / 16 + micDelivery(f));
            arrivals.push_back({last, false, f});
        }
        last = 0;
        for (long f = 0; referenceEndMs(f) <= endMs; ++f) {
            last = std::max(last, referenceEndMs(f) + referenceDelivery(f));
            arrivals.push_back({last, true, f});
        }
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival& a, const Arrival& b) { return a.ms < b.ms; });
        long micBeforeReference = 0;
        bool referenceCame = false;
        for (const Arrival& a : arrivals) {
            if (a.reference) {
                ec.addReference(reference(a.fragment * referenceFragment, referenceFragment), a.ms);
                referenceCame = true;
            } else {
                const EchoCanceller::Output out = ec.process(mic(a.fragment * micFragment, micFragment), a.ms);
                if (onOutput) onOutput(out);
                if (!referenceCame) micBeforeReference += micFragment;
            }
        }
        return micBeforeReference;
    }

    // When the reference's fragment f was captured to its end.
    long referenceEndMs(long f) const {
        const long end = referenceStartMs + (f + 1) * referenceFragment / 16;
        return referencePauseAtMs >= 0 && end > referencePauseAtMs ? end + referencePauseMs : end;
    }

    // The reference sample captured `leadMs` after microphone sample k; -1 when none was (before the
    // reference began, or in its pause).
    long referenceAfter(long k, long leadMs) const {
        const long at = micStartMs * 16 + k + leadMs * 16;
        const long index = at - referenceStartMs * 16;
        if (referencePauseAtMs < 0 || at < referencePauseAtMs * 16) return index;
        if (at < (referencePauseAtMs + referencePauseMs) * 16) return -1;
        return index - referencePauseMs * 16;
    }
};

}  // namespace pill::test
