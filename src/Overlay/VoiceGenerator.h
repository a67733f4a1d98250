#pragma once
// Bar heights that look like speech (nothing here is real audio): utterances of one to three syllables,
// each rising and falling as a half sine, then a short pause of low bars. Heights are even points from 4 to
// 24. The random numbers come from an injectable source (unseeded by default). Main thread only.
#include <functional>
#include <memory>
#include <deque>

namespace pill {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Uniform integer in lo...hi, both included.
    virtual int integer(int lo, int hi) = 0;
    // Uniform real in [lo, hi).
    virtual double real(double lo, double hi) = 0;

    // The system's generator, seeded from the system's entropy.
    static std::unique_ptr<RandomSource> system();
};

class VoiceGenerator {
public:
    explicit VoiceGenerator(std::unique_ptr<RandomSource> random = RandomSource::system());

    // The next height: refills first when nothing is pending.
    double next();
    // Appends one utterance (1-3 syllables of 3-5 bars, then 1-2 pause bars): 4 to 17 heights.
    void refill();
    const std::deque<double>& pending() const { return pending_; }

    // clamp(2 * round((4 + 20 v) / 2), 4, 24), rounding halves away from zero.
    static double quantize(double v);

private:
    std::unique_ptr<RandomSource> random_;
    std::deque<double> pending_;
};

}  // namespace pill
