/*
 * Feeds well-formed and broken byte strings to validUtf8, compares the results, and checks that
 * the link can encode an event carrying each.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Utf8Text.h"
#include "Services/HostLink/BridgeEnvelope.h"
#include "Services/HostLink/BridgeFrame.h"

using namespace pill;

TEST(Utf8Text, WhatIsNotUtf8BecomesTheReplacementCharacterAndTheLinkCanSendIt) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // A cut-short but valid prefix (E2 82) becomes one U+FFFD; bytes that fit no character get one
    // each, so C0 AF gives two and ED A0 80 three.
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII", "Zoom", "Zoom"},
        {"two-, three- and four-byte characters", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
        {"a Latin-1 byte", "Caf\xE9 Meet", "Caf" + fffd + " Meet"},
        {"a lone continuation byte", "a\x80z", "a" + fffd + "z"},
        {"a character cut short at the end", "Meet \xE2\x82", "Meet " + fffd},
        {"an overlong encoding", "\xC0\xAF", fffd + fffd},
        {"an encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string valid = validUtf8(c.text);
        EXPECT_EQ(valid, c.expected);
        // By default nlohmann::json's dump throws on invalid UTF-8.
        EXPECT_TRUE(BridgeFrame::encode(BridgeEnvelope::event("recording.stop", nlohmann::json{{"meeting_app", valid}}, 0)));
    }
}
