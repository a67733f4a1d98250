/*
 * Has espeak-ng write a WAV into a temporary folder, has sox turn it into headerless 16-bit PCM,
 * and reads that back as floats. Both tools run through the shell, so text and paths are quoted
 * first, and a failing command throws before the next step starts.
 */
#include "support/EspeakSamples.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Services/SampleConversion.h"
#include "support/TempDir.h"

namespace pill::test {
namespace {

// A single quote inside the text closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace

std::vector<float> espeakSamples(const std::string& text, const std::string& voice, int pitch,
                                 int wordsPerMinute) {
    TempDir dir;
    const std::string wav = (dir / "speech.wav").string();
    const std::string raw = (dir / "speech.raw").string();
    run("espeak-ng -v " + quoted(voice) + " -p " + std::to_string(pitch) + " -s " +
        std::to_string(wordsPerMinute) + " -w " + quoted(wav) + " " + quoted(text));
    run("sox -q " + quoted(wav) + " -r 16000 -c 1 -b 16 -e signed-integer -t raw " + quoted(raw));

    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto lo = static_cast<uint8_t>(bytes[2 * i]);
        const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
        // The low byte comes first: 0x00 0x80 is joined to 0x8000, which as int16_t is -32768.
        samples[i] = int16ToUnit(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
    }
    if (samples.empty()) throw std::runtime_error("espeak-ng produced no audio");
    return samples;
}

}  // namespace pill::test
