#pragma once
// Two capture streams on one timeline, the microphone and the echo reference, as an echo canceller
// receives them: each stream's buffers end at its start plus whole fragments and arrive `delivery` (per
// fragment) later, never before the stream's previous buffer. A stream may pause: its capture stops for
// `pauseMs` from `pauseAtMs` on, and its count goes on from where it stopped. Times are in milliseconds;
// capture positions in sixteenths of one (one sample at 16 kHz).
#include <algorithm>
#include <functional>
#include <vector>

namespace pill::test {

struct CaptureTimeline {
    struct Stream {
        long startMs = 0;
        long fragment = 3200;  // samples per buffer
        std::function<long(long fragment)> delivery = [](long) { return 3L; };
        long pauseAtMs = -1, pauseMs = 0;
        long stampShiftMs = 0;  // a clock that disagrees with the other stream's

        // When sample `index` was captured.
        long capturedAt(long index) const {
            const long at = startMs * 16 + index;
            return pauseAtMs >= 0 && at >= pauseAtMs * 16 ? at + pauseMs * 16 : at;
        }
        // When buffer f was captured to its end: just after its last sample.
        long endMs(long f) const { return (capturedAt((f + 1) * fragment - 1) + 1) / 16; }
    };
    Stream mic, reference;

    struct Arrival {
        long ms;       // when the buffer arrived
        long stampMs;  // the arrival time stamped on it, by the stream's clock
        bool reference;
        long fragment;
    };

    // Every buffer of both streams captured to its end by `endMs`, in the order they arrive.
    std::vector<Arrival> arrivals(long endMs) const {
        std::vector<Arrival> out;
        for (const bool isReference : {false, true}) {
            const Stream& s = isReference ? reference : mic;
            long last = 0;
            for (long f = 0; s.endMs(f) <= endMs; ++f) {
                last = std::max(last, s.endMs(f) + s.delivery(f));
                out.push_back({last, last + s.stampShiftMs, isReference, f});
            }
        }
        std::stable_sort(out.begin(), out.end(), [](const Arrival& a, const Arrival& b) { return a.ms < b.ms; });
        return out;
    }

    // How much later than microphone sample k reference sample r was captured, in samples.
    long leadOf(long k, long r) const { return reference.capturedAt(r) - mic.capturedAt(k); }

    // The reference sample captured `leadSamples` after microphone sample k, or -1 when none was (before
    // the reference began, or in its pause).
    long referenceAfter(long k, long leadSamples) const {
        const long at = mic.capturedAt(k) + leadSamples;
        const long index = at - reference.startMs * 16;
        if (index < 0) return -1;
        if (reference.pauseAtMs < 0 || at < reference.pauseAtMs * 16) return index;
        if (at < (reference.pauseAtMs + reference.pauseMs) * 16) return -1;
        return index - reference.pauseMs * 16;
    }
};

}  // namespace pill::test
