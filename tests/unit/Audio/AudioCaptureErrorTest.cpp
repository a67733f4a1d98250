/*
 * Checks the text, kind and status of errors built by the factory functions, mostly from one table
 * of errors and expected strings.
 */
#include <gtest/gtest.h>

#include "Services/Audio/AudioCaptureError.h"

using namespace pill;

TEST(AudioCaptureError, TextsNameTheCaseAndQuoteItsValues) {
    struct Case {
        AudioCaptureError error;
        const char* text;
    };
    // Text values appear in quotes and the status as a plain number, such as -50; cases without
    // values have no parentheses.
    const Case cases[] = {
        {AudioCaptureError::timedOut("mic engine start (mode=vp)"), "timedOut(\"mic engine start (mode=vp)\")"},
        {AudioCaptureError::coreAudio("create aggregate device", -50), "coreAudio(\"create aggregate device\", -50)"},
        {AudioCaptureError::unresponsive("no microphone mode delivered audio (raw: no buffers)"),
         "unresponsive(\"no microphone mode delivered audio (raw: no buffers)\")"},
        {AudioCaptureError::permissionDenied(), "permissionDenied"},
        {AudioCaptureError::noInputFormat(), "noInputFormat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.text(), c.text);
        // what() must give the same words as text(), whichever one a caller logs.
        EXPECT_STREQ(c.error.what(), c.text);
    }
    EXPECT_EQ(AudioCaptureError::coreAudio("x", 3).kind(), AudioCaptureError::Kind::coreAudio);
    EXPECT_EQ(AudioCaptureError::coreAudio("x", 3).status(), 3);
}
