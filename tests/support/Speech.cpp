/*
 * Turns text into test audio by running espeak-ng and then sox as child processes, and measures
 * the level of 16 kHz samples. Every tool run goes through one spawn helper, and a wrapper turns a
 * non-zero result into an exception. Pipeline samples pass through temporary files into a
 * process-wide cache guarded by a mutex, from which the float and fixed-length variants are
 * derived. The WAV makers bypass that cache and write into the caller's folder.
 */
#include "support/Speech.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "Services/SampleConversion.h"
#include "support/TempDir.h"

extern char** environ;

namespace pill::test {

// argv must hold at least the program name, because args[0] is what gets looked up. The pointers
// in args borrow from argv's strings, which outlive the spawn. Standard error is not redirected,
// so a tool's own messages still reach the test output.
int runQuietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries; giving up there would leave the child
    // unreaped. A child killed by a signal has no exit status and yields -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Runs a tool; throws naming it, the task and its command line when it is missing or fails.
void runTool(const std::vector<std::string>& argv, const std::string& task) {
    const int status = runQuietly(argv);
    if (status == 0) return;
    // Joined with plain spaces for reading only; arguments that contain spaces are not quoted.
    std::string command;
    for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
    const std::string& tool = argv.front();
    if (status < 0) {
        throw std::runtime_error(tool + " could not " + task + ": it did not start or did not exit normally (is " +
                                 tool + " installed?): " + command);
    }
    throw std::runtime_error(tool + " could not " + task + " (exit status " + std::to_string(status) +
                             "): " + command);
}

// `text` spoken by `voice` at espeak-ng's own sample rate into `wav`.
void speakInto(const std::filesystem::path& wav, const std::string& text, const SpeechVoice& voice) {
    // The "--" ends the options, so a text that starts with a dash is spoken and not parsed as a
    // flag.
    runTool({"espeak-ng", "-v", voice.name, "-p", std::to_string(voice.pitch), "-s",
             std::to_string(voice.wordsPerMinute), "-w", wav.string(), "--", text},
            "speak the test sentence");
}

std::vector<int16_t> synthesize(const std::string& text, const SpeechVoice& voice) {
    TempDir dir;
    const auto wav = dir / "speech.wav";
    const std::string raw = (dir / "speech.raw").string();
    speakInto(wav, text, voice);
    // Raw output has no header, so rate, channels, encoding, width and byte order are all spelled
    // out here. They must match how the bytes are read back below as int16_t.
    runTool({"sox", wav.string(), "-t", "raw", "-r", "16000", "-c", "1", "-e", "signed-integer", "-b", "16", "-L",
             raw},
            "resample the test speech to 16 kHz");
    // Opened at the end so that tellg() gives the size: 32000 bytes make 16000 samples, one
    // second.
    std::ifstream in(raw, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    std::vector<int16_t> samples(bytes / sizeof(int16_t));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    if (!in || samples.empty()) throw std::runtime_error("no speech samples came out of espeak-ng and sox");
    return samples;
}

}  // namespace

// The returned reference stays valid for later callers because map nodes do not move and no entry
// is ever erased. The lock is held while the tools run, so threads asking for the same new text
// wait for one synthesis. If that throws, nothing is cached and the next call tries again.
const std::vector<int16_t>& spokenSpeech(const std::string& text, const SpeechVoice& voice) {
    using Key = std::tuple<std::string, std::string, int, int>;
    static std::mutex mutex;
    static std::map<Key, std::vector<int16_t>> cache;
    std::lock_guard lock(mutex);
    const Key key{text, voice.name, voice.pitch, voice.wordsPerMinute};
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, synthesize(text, voice)).first;
    return it->second;
}

std::vector<float> spokenSpeechUnit(const std::string& text, const SpeechVoice& voice) {
    const std::vector<int16_t>& samples = spokenSpeech(text, voice);
    std::vector<float> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), int16ToUnit);
    return out;
}

// Appends whole copies of the sentence until there is enough, then cuts, so the end may fall
// inside a word. For example, 2.5 seconds gives 40000 samples. seconds must not be negative, as it
// is converted to an unsigned count.
std::vector<int16_t> speechLasting(double seconds) {
    const auto& speech = spokenSpeech();
    std::vector<int16_t> out;
    auto n = static_cast<size_t>(seconds * 16000);
    while (out.size() < n) out.insert(out.end(), speech.begin(), speech.end());
    out.resize(n);
    return out;
}

std::filesystem::path makeSpeechWav(const std::filesystem::path& folder, const std::string& name,
                                    const std::string& text, double gainDb, int leadSilenceMs,
                                    const std::string& voice) {
    // sox cannot safely write the file it is reading, so espeak-ng's output gets its own name; it
    // stays in the folder beside the result.
    const auto raw = folder / (name + "-espeak.wav");
    const auto out = folder / (name + ".wav");
    speakInto(raw, text, SpeechVoice{voice, 50, 150});
    // pad takes seconds at the start and at the end, so 300 ms becomes 0.3 before the speech and
    // nothing after it.
    runTool({"sox", raw.string(), "-r", "48000", "-c", "1", "-b", "16", out.string(), "pad",
             std::to_string(leadSilenceMs / 1000.0), "0", "gain", std::to_string(gainDb)},
            "make the 48 kHz test speech");
    return out;
}

std::filesystem::path makeRightOnlyStereo(const std::filesystem::path& folder, const std::filesystem::path& mono) {
    const auto out = folder / (mono.stem().string() + "-right.wav");
    // In remix, 0 stands for a silent output channel and 1 for the first input channel, in left,
    // right order.
    runTool({"sox", mono.string(), "-c", "2", out.string(), "remix", "0", "1"}, "make the right-only stereo speech");
    return out;
}

// Full scale is 32768, so a constant 16384 has a mean of 0.25 and gives about -6 dB. The -200
// floor also keeps log10 away from zero.
double rmsDb(const std::vector<int16_t>& samples) {
    if (samples.empty()) return -200;
    double sum = 0;
    // Summed as double because two squares of -32768 already exceed a 32-bit int.
    for (int16_t s : samples) sum += double(s) * s;
    const double mean = sum / samples.size() / (32768.0 * 32768.0);
    return mean > 0 ? 10 * std::log10(mean) : -200;
}

// Windows overlap by three quarters: 500 ms is 8000 samples with a step of 2000, so 12000 samples
// are measured from 0, 2000 and 4000. Input shorter than one window is measured whole. windowMs
// must be positive, or the step would be zero.
double loudestWindowDb(const std::vector<int16_t>& samples, int windowMs) {
    const size_t window = size_t(16) * windowMs;
    if (samples.size() < window) return rmsDb(samples);
    double best = -200;
    for (size_t start = 0; start + window <= samples.size(); start += window / 4) {
        best = std::max(best, rmsDb(std::vector<int16_t>(samples.begin() + start, samples.begin() + start + window)));
    }
    return best;
}

}  // namespace pill::test
