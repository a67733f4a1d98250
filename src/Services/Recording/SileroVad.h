#pragma once
// The Silero voice-activity model ("silero_vad_legacy.onnx") run through ONNX Runtime on the CPU.
//
// process() takes one block of 16 kHz mono unit-scale samples and returns the probability that it holds
// speech, carrying the network's recurrent state (h and c, [2, 1, 64] each) from block to block until
// reset(). Inference runs on the calling thread alone (no runtime thread pool, no spinning), so that it
// never competes with capture.
//
// Errors: SileroVadError for a missing model file and for outputs the model should not give; everything
// ONNX Runtime raises (a corrupt model, a failed run) comes through unchanged as Ort::Exception, a
// std::exception carrying the runtime's own text. A failed run leaves the state as it was, except after
// "empty output", where the state has already advanced.
//
// Samples outside [-1, 1] are clamped and NaN is read as 0 before they reach the network, so one bad
// sample cannot turn the recurrent state into NaN for the rest of the session.
//
// Thread contract: not thread-safe; every call comes from the owner's queue (the recorder's). Movable.
#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pill {

class SileroVadError : public std::runtime_error {
public:
    enum class Kind { modelMissing, badOutput };

    // "silero_vad_legacy.onnx is missing from the helper bundle"
    static SileroVadError modelMissing();
    // "unexpected VAD model output: " + payload
    static SileroVadError badOutput(const std::string& payload);

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }

private:
    SileroVadError(Kind kind, std::string payload, const std::string& text);
    Kind kind_;
    std::string payload_;
};

class SileroVad {
public:
    static constexpr const char* modelFileName = "silero_vad_legacy.onnx";
    static constexpr std::size_t stateSize = 128;  // [2, 1, 64]
    static constexpr long long sampleRate = 16000;

    // Where the helper's resources live: "resources" beside the executable.
    static std::filesystem::path bundleResourceDirectory();

    // Loads "silero_vad_legacy.onnx" from the resource folder; throws SileroVadError::modelMissing when
    // it is not a file there.
    explicit SileroVad(const std::filesystem::path& resourceDirectory = bundleResourceDirectory());
    // Loads the model from this file; ONNX Runtime's own error when it cannot.
    static SileroVad fromModelFile(const std::filesystem::path& modelFile);

    SileroVad(SileroVad&&) noexcept;
    SileroVad& operator=(SileroVad&&) noexcept;
    ~SileroVad();

    // Speech probability of one block of unit-scale samples (the recorder passes 1024).
    float process(std::span<const float> samples);
    // Recurrent state back to zeros.
    void reset();

    const std::array<float, stateSize>& hidden() const { return hidden_; }
    const std::array<float, stateSize>& cell() const { return cell_; }

private:
    struct FromFile {};
    SileroVad(FromFile, const std::filesystem::path& modelFile);

    struct Runtime;  // the ONNX Runtime environment, session and constant tensors
    std::unique_ptr<Runtime> runtime_;
    std::array<float, stateSize> hidden_{};
    std::array<float, stateSize> cell_{};
    std::vector<float> input_;  // the block as handed to the network, reused from call to call
};

}  // namespace pill
