#pragma once
// The move-only owner of one shim handle: created in one place, destroyed with its owner.
//
// Not thread-safe: a handle is used from one queue at a time.
#include <memory>

#include "Services/NuboAec/AecEngine.h"
#include "Services/NuboAec/nubo_aec.h"

namespace pill {

class NuboAecEngine final : public AecEngine {
public:
    // The recording pipeline's echo canceller (AEC3 and the full-band high-pass filter); null when the
    // processor cannot be built.
    static std::unique_ptr<NuboAecEngine> createEchoCanceller();
    // Any other configuration of the same module; null when it cannot be built.
    static std::unique_ptr<NuboAecEngine> createWith(const nubo_aec_options& options);

    explicit NuboAecEngine(nubo_aec_handle* handle) noexcept : handle_(handle) {}
    ~NuboAecEngine() override { nubo_aec_destroy(handle_); }
    NuboAecEngine(NuboAecEngine&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    NuboAecEngine& operator=(NuboAecEngine&& other) noexcept;
    NuboAecEngine(const NuboAecEngine&) = delete;
    NuboAecEngine& operator=(const NuboAecEngine&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }

    int analyzeRender(const float* frame160) override { return nubo_aec_analyze_render(handle_, frame160); }
    int processCapture(float* frame160) override { return nubo_aec_process_capture(handle_, frame160); }
    nubo_aec_stats stats() const override;
    std::size_t latencySamples() const override {
        return static_cast<std::size_t>(nubo_aec_latency_samples(handle_));
    }

private:
    nubo_aec_handle* handle_;
};

}  // namespace pill
