/*
 * Runs audio blocks through an AecEngine whose echo canceller, high pass and gain control are
 * switched off. The reframer cuts each block into the fixed frames the engine takes, and process()
 * writes the cleaned frames back in place. The factory is kept beside the engine because reset()
 * needs it to build another.
 */
#include "Services/Recording/WebRtcNoiseSuppressor.h"

#include <algorithm>
#include <array>

#include "Services/NuboAec/NuboAecEngine.h"

namespace pill {
namespace {

std::unique_ptr<AecEngine> buildEngine() {
    const nubo_aec_options options{/*echo_canceller=*/0, /*high_pass=*/0, /*gain_control=*/0,
                                   WebRtcNoiseSuppressor::kLevel, NUBO_AEC_DELAY_SEARCH_LIBRARY};
    return NuboAecEngine::createWith(options);
}

}  // namespace

std::unique_ptr<NoiseSuppressor> WebRtcNoiseSuppressor::create() { return createWith(buildEngine); }

std::unique_ptr<WebRtcNoiseSuppressor> WebRtcNoiseSuppressor::createWith(EngineFactory factory) {
    // Called before the factory is moved into the new object.
    std::unique_ptr<AecEngine> engine = factory();
    if (!engine) return nullptr;
    return std::make_unique<WebRtcNoiseSuppressor>(std::move(factory), std::move(engine));
}

WebRtcNoiseSuppressor::WebRtcNoiseSuppressor(EngineFactory factory, std::unique_ptr<AecEngine> engine)
    : factory_(std::move(factory)), engine_(std::move(engine)) {}

void WebRtcNoiseSuppressor::process(std::span<float> block) {
    reframer_.process(block, [this](std::span<float, FrameReframer::kFrame> frame) {
        // The engine works on a copy, so a rejected frame keeps its original samples even if the
        // call had already changed some.
        std::array<float, FrameReframer::kFrame> cleaned;
        std::copy(frame.begin(), frame.end(), cleaned.begin());
        if (engine_->processCapture(cleaned.data()) != 0) {
            ++failedFrames_;
            return;
        }
        std::copy(cleaned.begin(), cleaned.end(), frame.begin());
    });
}

// failedFrames_ is not cleared, so it counts over the object's whole life.
void WebRtcNoiseSuppressor::reset() {
    // A fresh processor is the only way to clear its state through the shim; should none be had, the
    // current one carries on.
    if (std::unique_ptr<AecEngine> fresh = factory_()) engine_ = std::move(fresh);
    reframer_.reset();
}

}  // namespace pill
