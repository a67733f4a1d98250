#pragma once
// The real captures, recording from the audio server. Stateless apart from the queue-label prefix; any
// thread (the queries block on the server, bounded).
#include <string>

#include "Platform/Clock.h"
#include "Services/Audio/AudioCaptures.h"

namespace pill {

class PulseCaptureFactory final : public AudioCaptureFactory {
public:
    explicit PulseCaptureFactory(std::string queueLabelPrefix = "plovin-pill", Clock& clock = Clock::system())
        : prefix_(std::move(queueLabelPrefix)), clock_(clock) {}

    std::shared_ptr<MicrophoneCapturing> makeMicrophone(MicrophoneMode mode) override;
    std::shared_ptr<SystemAudioCapturing> makeSystemAudio() override;
    std::string resolvedDeviceName(const std::optional<std::string>& label) override;
    std::string audioServerIdentity() override;
    bool systemAudioSupported() override;

private:
    std::string prefix_;
    Clock& clock_;
};

}  // namespace pill
