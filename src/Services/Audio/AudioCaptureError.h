#pragma once
// The error of the capture objects and of the recorder's microphone probe.
//
// text() is the form written into log lines and failure messages: the case name, then for a case with
// values the values in parentheses separated by ", ", texts in double quotes and numbers in decimal:
// timedOut("mic engine start (mode=vp)"), coreAudio("create aggregate device", -50), permissionDenied.
// Immutable; any thread.
#include <cstdint>
#include <exception>
#include <string>

namespace pill {

class AudioCaptureError : public std::exception {
public:
    enum class Kind { coreAudio, timedOut, unresponsive, permissionDenied, noInputFormat };

    // A call into the audio system failed: the step and its status (on Linux the PA_ERR_* code).
    static AudioCaptureError coreAudio(std::string step, int32_t status);
    static AudioCaptureError timedOut(std::string text);
    static AudioCaptureError unresponsive(std::string text);
    static AudioCaptureError permissionDenied();
    static AudioCaptureError noInputFormat();

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    int32_t status() const { return status_; }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    AudioCaptureError(Kind kind, std::string detail, int32_t status);
    Kind kind_;
    std::string detail_;
    int32_t status_;
    std::string text_;
};

}  // namespace pill
