/*
 * Connects the capture factory interface to the audio server classes, passing its clock and label
 * prefix to new captures and forwarding the queries to static functions.
 */
#include "Services/Audio/PulseCaptureFactory.h"

#include "Services/Audio/MicrophoneCapture.h"
#include "Services/Audio/SystemAudioCapture.h"
#include "Services/Audio/SystemAudioPermission.h"

namespace pill {

std::shared_ptr<MicrophoneCapturing> PulseCaptureFactory::makeMicrophone(MicrophoneMode mode) {
    return MicrophoneCapture::make(mode, clock_, prefix_);
}

std::shared_ptr<SystemAudioCapturing> PulseCaptureFactory::makeSystemAudio() {
    // The capture keeps a reference to the clock, which must therefore outlive it.
    return std::make_shared<SystemAudioCapture>(clock_, prefix_);
}

std::string PulseCaptureFactory::resolvedDeviceName(const std::optional<std::string>& label) {
    return MicrophoneCapture::resolvedDeviceName(label);
}

std::string PulseCaptureFactory::audioServerIdentity() { return MicrophoneCapture::audioServerIdentity(); }

bool PulseCaptureFactory::systemAudioSupported() { return SystemAudioPermission::supported(); }

}  // namespace pill
