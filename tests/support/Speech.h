#pragma once
// Real speech for tests and benchmarks, spoken by espeak-ng and converted by sox (both run without a
// shell; a missing or failing tool throws std::runtime_error naming it):
// - as the pipeline's samples (16 kHz mono signed 16-bit, or unit-scale floats), made once per text and
//   voice per process and cached;
// - as a mono 48 kHz WAV file for the audio-server rig, with a gain and a lead silence;
// plus level measurements of captured 16 kHz mono s16 audio. Safe to call from any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pill::test {

inline constexpr const char* defaultSpeechText =
    "Good morning everyone. Let us start with the budget for the next quarter, "
    "then we will talk about the release plan and who takes which task.";

// What the near (microphone) and far (speakers) ends of a meeting say in the audio-server tests.
inline constexpr const char* meetingNearText =
    "Good morning everyone, thank you for joining. Today we look at the budget for the next quarter, "
    "the release plan for the spring, and who takes which task before the end of the month.";
inline constexpr const char* meetingFarText =
    "Thanks, I can hear you well. Before we start, the numbers from last week are in the shared folder, "
    "and I would like to go through the hiring plan after the budget if we have time left.";

// An espeak-ng voice: `name` as espeak-ng knows it ("en", "en-us", "en+f3"...), `pitch` 0-99 and the
// speaking rate. The defaults are espeak-ng's own.
struct SpeechVoice {
    std::string name = "en";
    int pitch = 50;
    int wordsPerMinute = 175;
};

// `text` spoken by `voice` as 16 kHz mono s16 samples.
const std::vector<int16_t>& spokenSpeech(const std::string& text = defaultSpeechText, const SpeechVoice& voice = {});
// The same as unit-scale floats in [-1, 1].
std::vector<float> spokenSpeechUnit(const std::string& text, const SpeechVoice& voice = {});
// The default sentence repeated and cut to `seconds` of 16 kHz samples (long enough for the chunker to
// hold a segment).
std::vector<int16_t> speechLasting(double seconds);

// A mono 48 kHz s16 WAV `folder`/`name`.wav of `text` spoken by espeak-ng voice `voice` at 150 words per
// minute, scaled by `gainDb`, with `leadSilenceMs` of silence before it (so that a recording started just
// before has the speech in the middle).
std::filesystem::path makeSpeechWav(const std::filesystem::path& folder, const std::string& name,
                                    const std::string& text, double gainDb = 0, int leadSilenceMs = 300,
                                    const std::string& voice = "en");
// A stereo WAV with the left channel silent and `mono` on the right.
std::filesystem::path makeRightOnlyStereo(const std::filesystem::path& folder, const std::filesystem::path& mono);

// Mean power in dBFS of s16 samples (-200 for all zeros).
double rmsDb(const std::vector<int16_t>& samples);
// The loudest `windowMs` window's power in dBFS at 16 kHz.
double loudestWindowDb(const std::vector<int16_t>& samples, int windowMs = 500);

// Runs a program (looked up in PATH, no shell) with its standard input and output on /dev/null; returns
// its exit status, or -1 when it could not be started or did not exit normally.
int runQuietly(const std::vector<std::string>& argv);

}  // namespace pill::test
