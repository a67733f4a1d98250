/*
 * Builds each error through a named factory that fixes its kind and passes on only the values that
 * kind has; the private constructor then composes the log text from them.
 */
#include "Services/Audio/AudioCaptureError.h"

namespace pill {

AudioCaptureError::AudioCaptureError(Kind kind, std::string detail, int32_t status)
    : kind_(kind), detail_(std::move(detail)), status_(status) {
    // The text is composed once, here, so that what() can return a pointer into it without
    // allocating or throwing; the pointer lasts as long as the error does.
    switch (kind_) {
        case Kind::coreAudio:
            text_ = "coreAudio(\"" + detail_ + "\", " + std::to_string(status_) + ")";
            break;
        case Kind::timedOut: text_ = "timedOut(\"" + detail_ + "\")"; break;
        case Kind::unresponsive: text_ = "unresponsive(\"" + detail_ + "\")"; break;
        case Kind::permissionDenied: text_ = "permissionDenied"; break;
        case Kind::noInputFormat: text_ = "noInputFormat"; break;
    }
}

AudioCaptureError AudioCaptureError::coreAudio(std::string step, int32_t status) {
    return AudioCaptureError(Kind::coreAudio, std::move(step), status);
}
// Only coreAudio carries a status; the other kinds store 0, which their text leaves out.
AudioCaptureError AudioCaptureError::timedOut(std::string text) {
    return AudioCaptureError(Kind::timedOut, std::move(text), 0);
}
AudioCaptureError AudioCaptureError::unresponsive(std::string text) {
    return AudioCaptureError(Kind::unresponsive, std::move(text), 0);
}
AudioCaptureError AudioCaptureError::permissionDenied() { return AudioCaptureError(Kind::permissionDenied, {}, 0); }
AudioCaptureError AudioCaptureError::noInputFormat() { return AudioCaptureError(Kind::noInputFormat, {}, 0); }

}  // namespace pill
