/*
 * Checks a writer that appends 16-bit samples to a WAV file on disk while keeping the header's
 * sizes in step with the data. Tests write known ramps through the writer, read the file back as
 * raw bytes and decode it with small helpers of their own, so a fault in the writer cannot hide
 * behind its own reading code. They cover new files, files read between appends, reopening,
 * refused operations and the 32-bit size limit. Each test works in its own temporary folder.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "Services/Recording/WavFileWriter.h"
#include "Services/SampleConversion.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"

using namespace pill;
namespace fs = std::filesystem;

namespace {

// Assembles the value byte by byte, least significant first as WAV stores it, so the result does
// not depend on the byte order or alignment rules of the machine. The caller must make sure that
// four bytes exist at the offset.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
// Compares exactly four bytes, because a chunk tag in the file has no terminating zero.
bool tagAt(const std::vector<uint8_t>& b, size_t at, const char* tag) { return std::memcmp(&b[at], tag, 4) == 0; }

// What an independent reader finds: a valid 16 kHz mono 16-bit PCM header whose sizes match the file.
void expectValidWav(const std::vector<uint8_t>& b) {
    // The fixed offsets below need a whole header. A fatal failure here leaves only this helper,
    // and the calling test carries on.
    ASSERT_GE(b.size(), 44u);
    EXPECT_TRUE(tagAt(b, 0, "RIFF"));
    EXPECT_EQ(u32(b, 4), b.size() - 8);
    EXPECT_TRUE(tagAt(b, 8, "WAVE"));
    EXPECT_TRUE(tagAt(b, 12, "fmt "));
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1u);
    EXPECT_EQ(u16(b, 22), 1u);
    EXPECT_EQ(u32(b, 24), 16000u);
    // Bytes per second follow from the other fields: 16000 samples times 1 channel times 2 bytes
    // is 32000.
    EXPECT_EQ(u32(b, 28), 32000u);
    EXPECT_EQ(u16(b, 32), 2u);
    EXPECT_EQ(u16(b, 34), 16u);
    EXPECT_TRUE(tagAt(b, 36, "data"));
    EXPECT_EQ(u32(b, 40), b.size() - 44);
}

// Decodes everything after the 44-byte header. The loop tests at + 1 against the size, so a file
// shorter than the header yields no samples without an unsigned underflow, and an odd last byte is
// left out.
std::vector<int16_t> samplesOf(const std::vector<uint8_t>& b) {
    std::vector<int16_t> out;
    for (size_t at = 44; at + 1 < b.size(); at += 2) out.push_back(int16_t(u16(b, at)));
    return out;
}

// Neighbouring samples differ by 7, so a lost, repeated or swapped sample shows up in a
// comparison. Long ramps wrap in the cast to 16 bits, which is harmless because expected and
// written data come from the same values.
std::vector<int16_t> ramp(size_t n, int16_t start = 0) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = int16_t(start + int(i) * 7);
    return out;
}

}  // namespace

TEST(WavFileWriter, ANewFileOfOneThousandSamples) {
    test::TempDir dir;
    const fs::path path = dir / "s" / "unprocessed" / "microphone.wav";
    WavFileWriter writer(path);
    EXPECT_EQ(writer.fileSize(), 44u);
    // The header is on disk as soon as the writer is constructed, before the first append.
    EXPECT_EQ(fs::file_size(path), 44u);
    const std::vector<int16_t> samples = ramp(1000, -3000);
    writer.append(samples);
    EXPECT_EQ(writer.fileSize(), 2044u);

    const std::vector<uint8_t> b = test::readFileBytes(path);
    ASSERT_EQ(b.size(), 2044u);
    // 1000 samples take 2000 bytes, so the file has 2044; the RIFF size leaves out the first 8
    // bytes (2036) and the data size leaves out the whole header (2000).
    EXPECT_EQ(u32(b, 4), 2036u);
    EXPECT_EQ(u32(b, 40), 2000u);
    expectValidWav(b);
    EXPECT_EQ(samplesOf(b), samples);
}

TEST(WavFileWriter, AFileReadWhileItIsBeingAppendedIsAlwaysValid) {
    test::TempDir dir;
    const fs::path path = dir / "system.wav";
    WavFileWriter writer(path);
    std::vector<int16_t> all;
    // Mixes tiny, odd and large blocks; the 0 checks that an empty append leaves a valid file with
    // the same samples.
    for (size_t block : {1u, 160u, 1024u, 3u, 16000u, 0u, 511u}) {
        SCOPED_TRACE(block);
        const std::vector<int16_t> samples = ramp(block, int16_t(all.size()));
        writer.append(samples);
        all.insert(all.end(), samples.begin(), samples.end());
        const std::vector<uint8_t> b = test::readFileBytes(path);  // the writer still holds the file open
        expectValidWav(b);
        EXPECT_EQ(samplesOf(b), all);
    }
}

TEST(WavFileWriter, ReopeningContinuesAFileWithAHeaderAndRewritesAShorterOne) {
    struct Case {
        size_t existingBytes;
        bool kept;
    };
    // The lengths sit on both sides of the 44-byte header: 43 is rewritten and 44 is kept. The
    // filler is no real header, so the cases show that length decides here and not content.
    for (const Case c : {Case{0, false}, Case{1, false}, Case{43, false}, Case{44, true}, Case{2044, true}}) {
        SCOPED_TRACE(c.existingBytes);
        test::TempDir dir;
        const fs::path path = dir / "microphone.wav";
        std::vector<uint8_t> existing(c.existingBytes, 0x5A);
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(existing.data()), std::streamsize(existing.size()));
        }
        {
            WavFileWriter writer(path);
            EXPECT_EQ(writer.fileSize(), c.kept ? c.existingBytes : 44u);
            const std::vector<uint8_t> b = test::readFileBytes(path);
            if (c.kept) {
                EXPECT_EQ(b, existing) << "opening changes nothing";
            } else {
                expectValidWav(b);
            }
            writer.append(ramp(10));
        }
        const std::vector<uint8_t> b = test::readFileBytes(path);
        ASSERT_EQ(b.size(), (c.kept ? c.existingBytes : 44u) + 20);
        // Only the two size fields can be checked for kept files, since the filler bytes stay
        // where the tags and format would be. With 2044 existing bytes and 10 samples, the file
        // ends at 2064 bytes and the sizes read 2056 and 2020.
        EXPECT_EQ(u32(b, 4), b.size() - 8);
        EXPECT_EQ(u32(b, 40), b.size() - 44);
        if (c.kept) {
            EXPECT_TRUE(std::equal(existing.begin() + 44, existing.end(), b.begin() + 44));
        }
    }
}

TEST(WavFileWriter, ReopeningAWriterFileContinuesItsAudio) {
    test::TempDir dir;
    const fs::path path = dir / "microphone.wav";
    // The temporary writer is destroyed at the end of this statement, so the second one opens a
    // finished file. The second ramp starts at 700, which is 100 times 7, and so continues the
    // first.
    WavFileWriter(path).append(ramp(100));
    WavFileWriter second(path);
    second.append(ramp(50, 700));
    second.close();
    const std::vector<uint8_t> b = test::readFileBytes(path);
    expectValidWav(b);
    std::vector<int16_t> expected = ramp(100);
    const std::vector<int16_t> more = ramp(50, 700);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(samplesOf(b), expected);
}

// Unit floats reach the file only through the project's conversion: NaN is silence, infinities clamp.
TEST(WavFileWriter, NonFiniteFloatsNeverReachTheFileAsGarbage) {
    test::TempDir dir;
    const float in[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), 1.0f, -1.0f, 2.5f, 0.5f};
    std::vector<int16_t> samples;
    for (float f : in) samples.push_back(unitToInt16(f));
    WavFileWriter writer(dir / "m.wav");
    writer.append(samples);
    const std::vector<uint8_t> b = test::readFileBytes(dir / "m.wav");
    expectValidWav(b);
    // Full scale is 32767 in both directions, so -1.0 gives -32767 and only negative infinity
    // reaches -32768. 0.5 gives 16383.5, which rounds up to 16384.
    EXPECT_EQ(samplesOf(b), (std::vector<int16_t>{0, 32767, -32768, 32767, -32767, 32767, 16384}));
}

TEST(WavFileWriter, FailuresAreTheFileSystemsOwnAndLoseNothing) {
    test::TempDir dir;
    std::ofstream(dir / "plain") << "x";
    // A regular file stands where a parent folder is needed, so the folders cannot be created.
    EXPECT_THROW(WavFileWriter(dir / "plain" / "unprocessed" / "microphone.wav"), fs::filesystem_error);

    fs::create_directories(dir / "folder.wav");
    try {
        WavFileWriter writer(dir / "folder.wav");
        FAIL() << "opened a folder";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
        // The message carries just the file name, not the whole path, which would differ with each
        // temporary folder.
        EXPECT_STREQ(e.what(), "open folder.wav: Is a directory");
    }

    WavFileWriter writer(dir / "closed.wav");
    writer.append(ramp(20));
    writer.close();
    try {
        writer.append(ramp(20));
        FAIL() << "appended after close";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
    }
    writer.close();  // again: nothing happens
    const std::vector<uint8_t> b = test::readFileBytes(dir / "closed.wav");
    expectValidWav(b);
    // The refused append and the second close left the first 20 samples as they were.
    EXPECT_EQ(samplesOf(b), ramp(20));
}

// The header's 32-bit sizes bound the file: the last append that fits is taken, the next one is refused and
// leaves the header matching the data. (A sparse file stands in for 4 GiB of audio.)
TEST(WavFileWriter, TheFourGibibyteLimitKeepsTheHeaderConsistent) {
    test::TempDir dir;
    const fs::path path = dir / "long.wav";
    const uint64_t limit = std::numeric_limits<uint32_t>::max();
    {
        // Writes a real header first; ftruncate then extends the file with a hole that takes up
        // almost no disk space.
        WavFileWriter(path).append(ramp(1));
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(limit - 10)), 0);
        ::close(fd);
    }
    WavFileWriter writer(path);
    // The size comes from the file's length, not from the header, which still describes a single
    // sample at this point.
    ASSERT_EQ(writer.fileSize(), limit - 10);
    // Five samples are 10 bytes and land exactly on the limit of 4294967295. One more sample would
    // need 2 bytes that the size can't express.
    writer.append(ramp(5));
    EXPECT_EQ(writer.fileSize(), limit);
    try {
        writer.append(ramp(1));
        FAIL() << "grew past the limit";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EFBIG);
    }
    EXPECT_EQ(fs::file_size(path), limit);
    std::ifstream in(path, std::ios::binary);
    // Reads the header alone, because loading the whole file would take 4 GiB of memory.
    std::vector<uint8_t> header(44);
    in.read(reinterpret_cast<char*>(header.data()), 44);
    EXPECT_EQ(u32(header, 4), limit - 8);
    EXPECT_EQ(u32(header, 40), limit - 44);
}
