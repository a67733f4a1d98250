/*
 * Checks how the microphone mode that worked, and the devices where voice processing failed, are
 * kept in the user defaults. Both records use a key made of the device and the audio server, so
 * what was learned under one server does not apply to another. Stored values may be missing or
 * malformed, and reads must then give no mode.
 */
#include <gtest/gtest.h>

#include "Services/Audio/MicrophoneModeMemory.h"

using namespace pill;

TEST(MicrophoneModeMemory, KeysJoinTheDeviceAndTheAudioServer) {
    EXPECT_EQ(MicrophoneModeMemory::deviceKey("USB Mic", "pulseaudio 16.1"), "USB Mic|pulseaudio 16.1");
    InMemoryUserDefaults defaults;
    MicrophoneModeMemory memory(defaults, "pulseaudio 16.1");
    memory.remember(MicrophoneMode::raw, "USB Mic");
    EXPECT_EQ(defaults.value("recorder.microphoneMode.v1"), nlohmann::json({{"USB Mic|pulseaudio 16.1", "raw"}}));
    EXPECT_EQ(memory.mode("USB Mic"), MicrophoneMode::raw);
    // After a server update the key changes, so nothing is remembered yet.
    MicrophoneModeMemory updated(defaults, "PulseAudio (on PipeWire 1.0.5) 15.0.0");
    EXPECT_EQ(updated.mode("USB Mic"), std::nullopt);
}

TEST(MicrophoneModeMemory, ReadsOnlyTextValuesItKnows) {
    InMemoryUserDefaults defaults;
    MicrophoneModeMemory memory(defaults, "s 1");
    EXPECT_EQ(memory.mode("A"), std::nullopt);  // missing dictionary
    // Entries are judged one by one: the number under A does not spoil the valid "vp" under B.
    // Matching is case-sensitive, so "VP" under C is unknown.
    defaults.set("recorder.microphoneMode.v1", nlohmann::json({{"A|s 1", 3}, {"B|s 1", "vp"}, {"C|s 1", "VP"}}));
    EXPECT_EQ(memory.mode("A"), std::nullopt);
    EXPECT_EQ(memory.mode("B"), MicrophoneMode::voiceProcessing);
    EXPECT_EQ(memory.mode("C"), std::nullopt);
    EXPECT_EQ(memory.mode("D"), std::nullopt);
    defaults.set("recorder.microphoneMode.v1", "not a dictionary");
    EXPECT_EQ(memory.mode("B"), std::nullopt);
}

TEST(MicrophoneModeMemory, RememberKeepsTextDictionariesAndReplacesBrokenOnes) {
    InMemoryUserDefaults defaults;
    MicrophoneModeMemory memory(defaults, "s 1");
    defaults.set("recorder.microphoneMode.v1", nlohmann::json({{"X|s 1", "vp"}}));
    memory.remember(MicrophoneMode::raw, "A");
    memory.remember(MicrophoneMode::raw, "A");  // already stored: no second write
    EXPECT_EQ(defaults.value("recorder.microphoneMode.v1"), nlohmann::json({{"X|s 1", "vp"}, {"A|s 1", "raw"}}));
    // Writing is stricter than reading. One value that is not text makes the whole dictionary
    // count as broken, so X is dropped and only the new entry remains.
    defaults.set("recorder.microphoneMode.v1", nlohmann::json({{"X|s 1", 1}}));
    memory.remember(MicrophoneMode::voiceProcessing, "A");
    EXPECT_EQ(defaults.value("recorder.microphoneMode.v1"), nlohmann::json({{"A|s 1", "vp"}}));
}

TEST(MicrophoneModeMemory, VoiceProcessingFailuresAreAListOfKeys) {
    InMemoryUserDefaults defaults;
    MicrophoneModeMemory memory(defaults, "s 1");
    EXPECT_FALSE(memory.voiceProcessingFailed("A"));
    memory.rememberVoiceProcessingFailed("A");
    // The repeated failure of A must not add a second key to the list.
    memory.rememberVoiceProcessingFailed("A");
    memory.rememberVoiceProcessingFailed("B");
    EXPECT_EQ(defaults.value("recorder.voiceProcessingFailed.v1"), nlohmann::json({"A|s 1", "B|s 1"}));
    EXPECT_TRUE(memory.voiceProcessingFailed("A"));
    EXPECT_FALSE(MicrophoneModeMemory(defaults, "s 2").voiceProcessingFailed("A"));
}
