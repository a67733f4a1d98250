#pragma once
// The WebRTC noise suppressor, run over 1024-sample blocks in 10 ms frames.
//
// It is the audio-processing module with noise suppression alone, at its "high" level (up to about 18 dB
// less stationary noise; "very high" buys a few dB more at the cost of the speech), fed through a
// FrameReframer: the output is the cleaned input delayed by 160 samples (10 ms).
// `reset()` builds a fresh processor (its noise estimate starts over) and resets the re-framing.
//
// Not thread-safe: used from the recorder's queue only.
#include <functional>
#include <memory>

#include "Services/Recording/FrameReframer.h"
#include "Services/Recording/NoiseSuppressor.h"
#include "Services/NuboAec/AecEngine.h"
#include "Services/NuboAec/nubo_aec.h"

namespace pill {

class WebRtcNoiseSuppressor final : public NoiseSuppressor {
public:
    using EngineFactory = std::function<std::unique_ptr<AecEngine>()>;

    static constexpr nubo_aec_ns_level kLevel = NUBO_AEC_NS_HIGH;

    // The factory of the merged processor: null when the module gives no processor.
    static std::unique_ptr<NoiseSuppressor> create();
    // Over any engine factory (tests); null when the factory gives no engine.
    static std::unique_ptr<WebRtcNoiseSuppressor> createWith(EngineFactory factory);

    WebRtcNoiseSuppressor(EngineFactory factory, std::unique_ptr<AecEngine> engine);

    void process(std::span<float> block) override;
    void reset() override;
    std::size_t delaySamples() const override { return reframer_.delaySamples(); }

    // Frames the processor rejected (they passed unprocessed).
    std::size_t failedFrames() const { return failedFrames_; }

private:
    EngineFactory factory_;
    std::unique_ptr<AecEngine> engine_;
    FrameReframer reframer_;
    std::size_t failedFrames_ = 0;
};

}  // namespace pill
