// Meeting audio is private to its user: whatever the umask, a recording leaves nothing in the store that
// another user could read.
#include <gtest/gtest.h>

#include <filesystem>

#include "RecorderFixture.h"
#include "support/ScopedUmask.h"

using namespace pill;
using namespace pill::test;
namespace fs = std::filesystem;

namespace {

// Set first, so that the store, its folder and the chunk writer of the fixture are all made under it.
struct PermissiveUmask {
    ScopedUmask umask{0};
};

class PrivateStore : public PermissiveUmask, public RecorderFixture {};

}  // namespace

TEST_F(PrivateStore, ARecordingUnderAPermissiveUmaskLeavesNothingReadableByOthers) {
    makeRecorder(true);  // with the unprocessed WAV files
    startOk(options("s1", true));
    captures->lastSystemAudio()->deliver(tone(1600));
    feedMic(tone(2 * 16000));
    stop(std::string("s1"));
    ASSERT_EQ(eventsNamed("chunk_ready").size(), 1u);

    // The database's WAL and shared-memory files exist while the store is open: they are checked too.
    std::vector<std::string> seen;
    EXPECT_EQ(modeOf(dir.path().c_str()), 0700u);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        const std::string name = fs::relative(entry.path(), dir.path()).string();
        seen.push_back(name);
        EXPECT_EQ(modeOf(entry.path().c_str()), entry.is_directory() ? 0700u : 0600u) << name;
    }
    for (const char* expected : {"pendrik.db", "pendrik.db-wal", "pendrik.db-shm", "audio-chunks", "audio-chunks/s1",
                                 "audio-chunks/s1/1.mp3", "audio-chunks/s1/unprocessed",
                                 "audio-chunks/s1/unprocessed/microphone.wav",
                                 "audio-chunks/s1/unprocessed/system.wav"}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << expected << " was not made";
    }
}
