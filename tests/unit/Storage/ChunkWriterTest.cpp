/*
 * Tests storing encoded chunks as numbered files in a folder per session, against a real temporary
 * directory. A write checks the free space, makes the folder, writes a temporary file, renames it
 * to its final name and then syncs the folder. The tests break that path at one step after another
 * and check the error's kind and exact text and what is left on disk. Free space and folder sync
 * are passed in as functions where a test needs to control them; full disks, blocked names and
 * missing permissions are produced with the file system itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include "Services/Recording/ChunkWriter.h"
#include "Services/Recording/Mp3Encoder.h"
#include "support/Mp3Decode.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/VoicedSignal.h"

using namespace pill;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// Stands in for the volume query and answers the same for any path; nullopt means the volume gives
// no figure.
ChunkWriter::FreeSpaceQuery fixedFreeSpace(std::optional<int64_t> bytes) {
    return [bytes](const fs::path&) { return bytes; };
}

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order. Comparing the whole sorted list also catches a
    // leftover temporary file.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(ChunkWriter, WritesTheChunkUnderItsSerialWithNoTemporaryLeft) {
    test::TempDir dir;
    ChunkWriter writer(dir / "audio-chunks");
    const std::vector<uint8_t> mp3 = Mp3Encoder::encodeChunk(test::voicedSignal(24000));

    const fs::path written = writer.write("session-1", 12, mp3);

    const fs::path folder = dir / "audio-chunks" / "session-1";
    EXPECT_EQ(written, folder / "12.mp3");
    EXPECT_EQ(writer.sessionDirectory("session-1"), folder);
    EXPECT_EQ(listing(folder), std::vector<std::string>{"12.mp3"});
    EXPECT_EQ(test::readFileBytes(written), mp3);
    // Only the owner may read and write the recording. The mask leaves just the permission bits
    // for the comparison.
    EXPECT_EQ((fs::status(written).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test::decodeMp3File(written).sampleRate, 16000);
}

TEST(ChunkWriter, TheChunksNameIsSyncedIntoItsFolderAfterTheRenameAndEachNewFolderIntoItsParent) {
    test::TempDir dir;
    const fs::path root = dir / "store" / "audio-chunks";
    const fs::path folder = root / "s1";
    std::vector<fs::path> synced;
    std::string chunk;  // the name being written
    // Taken inside the sync call, because once write has returned the disk no longer shows whether
    // the rename or the sync came first.
    bool chunkInPlaceAtSync = false;
    ChunkWriter writer(root, fixedFreeSpace(std::nullopt), [&](const fs::path& syncedFolder) {
        synced.push_back(syncedFolder);
        if (syncedFolder == folder) {
            chunkInPlaceAtSync = fs::exists(folder / chunk) && !fs::exists(folder / (chunk + ".tmp"));
        }
        // The sync function returns an errno value, and 0 means success.
        return 0;
    });

    // Set before the write, since the sync callback reads the name by reference while the write
    // runs.
    chunk = "4.mp3";
    // Three folders are new, and each is recorded in its parent: store in the temporary directory,
    // audio-chunks in store, s1 in audio-chunks. The fourth sync is for the chunk's own name in
    // s1.
    writer.write("s1", 4, bytes(100, 1));
    // The store's folders once, as they are made; then the session folder, with the chunk renamed into it.
    EXPECT_EQ(synced, (std::vector<fs::path>{dir.path(), dir / "store", root, folder}));
    EXPECT_TRUE(chunkInPlaceAtSync);

    synced.clear();
    // Cleared so that the result of the first write cannot satisfy the second check.
    chunkInPlaceAtSync = false;
    chunk = "1.mp3";
    writer.write("s1", 1, bytes(100, 2));
    EXPECT_EQ(synced, std::vector<fs::path>{folder}) << "folders that exist are not synced again";
    EXPECT_TRUE(chunkInPlaceAtSync);
}

TEST(ChunkWriter, AFolderThatCannotBeSyncedAfterTheRenameFailsTheWrite) {
    test::TempDir dir;
    const fs::path folder = dir / "audio-chunks" / "s1";
    // Only the session folder's sync fails; the syncs made while the folders are created succeed,
    // so the write gets as far as the rename.
    ChunkWriter writer(dir / "audio-chunks", fixedFreeSpace(std::nullopt),
                       [&](const fs::path& synced) { return synced == folder ? EIO : 0; });
    try {
        writer.write("s1", 3, bytes(10, 1));
        FAIL() << "a chunk whose name may not survive a power loss was reported stored";
    } catch (const ChunkWriterError& e) {
        EXPECT_EQ(e.kind(), ChunkWriterError::Kind::io);
        EXPECT_STREQ(e.what(), "chunk write failed: fsync s1: Input/output error (5)");
    }
    // The failure comes after the rename, so the file already has its final name and no temporary
    // one is left.
    EXPECT_EQ(listing(folder), std::vector<std::string>{"3.mp3"}) << "the complete file stays";
}

TEST(ChunkWriter, PrepareSessionCreatesTheFolderOnce) {
    test::TempDir dir;
    ChunkWriter writer(dir / "store" / "audio-chunks");
    const fs::path folder = writer.prepareSession("abc");
    EXPECT_EQ(folder, dir / "store" / "audio-chunks" / "abc");
    EXPECT_TRUE(fs::is_directory(folder));
    // Asking again for a folder that exists is not an error and gives the same path.
    EXPECT_EQ(writer.prepareSession("abc"), folder);
}

TEST(ChunkWriter, WritingAnExistingSerialReplacesIt) {
    test::TempDir dir;
    ChunkWriter writer(dir.path());
    writer.write("s", 3, bytes(5000, 'a'));
    // The second chunk is much shorter, 100 bytes after 5000, so any remains of the first would
    // show in the comparison.
    const fs::path path = writer.write("s", 3, bytes(100, 'b'));
    EXPECT_EQ(test::readFileBytes(path), bytes(100, 'b'));
    EXPECT_EQ(listing(dir / "s"), std::vector<std::string>{"3.mp3"});
}

TEST(ChunkWriter, RefusesAChunkBelowFiftyMebibytesFree) {
    struct Case {
        std::optional<int64_t> available;
        bool written;
    };
    // Fifty mebibytes are 50 * 1024 * 1024 = 52,428,800 bytes. Exactly that much is still enough;
    // one byte less is refused.
    const Case cases[] = {
        {52'428'800, true},
        {52'428'799, false},
        {0, false},
        {std::nullopt, true},  // no figure from the volume counts as unlimited
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.available ? std::to_string(*c.available) : "no figure");
        test::TempDir dir;
        ChunkWriter writer(dir / "chunks", fixedFreeSpace(c.available));
        EXPECT_EQ(writer.availableBytes(), c.available.value_or(std::numeric_limits<int64_t>::max()));
        if (c.written) {
            EXPECT_TRUE(fs::exists(writer.write("s", 1, bytes(10, 1))));
            continue;
        }
        try {
            writer.write("s", 1, bytes(10, 1));
            ADD_FAILURE() << "the write went through";
        } catch (const ChunkWriterError& e) {
            EXPECT_EQ(e.kind(), ChunkWriterError::Kind::diskFull);
            // Reading the optional is fine here: the row without a figure expects a write and has
            // already left through the continue.
            EXPECT_EQ(e.availableBytes(), *c.available);
            EXPECT_EQ(std::string(e.what()), "disk full: " + std::to_string(*c.available) + " bytes available");
        }
        // The free space is checked before the session folder is made, so a refused write does not
        // even leave an empty folder.
        EXPECT_FALSE(fs::exists(dir / "chunks" / "s")) << "nothing is written";
    }
}

TEST(ChunkWriter, TheRealVolumeQueryGivesAFigure) {
    test::TempDir dir;
    const std::optional<int64_t> available = ChunkWriter::volumeAvailableBytes(dir.path());
    ASSERT_TRUE(available.has_value());
    EXPECT_GT(*available, 0);
    // The static query lets the plain system_error out; turning it into a ChunkWriterError is left
    // to the writer, as the next test shows.
    EXPECT_THROW(ChunkWriter::volumeAvailableBytes(dir / "missing"), std::system_error);
}

TEST(ChunkWriter, AFailingFreeSpaceQueryIsAnIoError) {
    test::TempDir dir;
    // A query that throws differs from one that returns nullopt: having no figure allows the
    // write, a failed check stops it.
    ChunkWriter writer(dir.path(), [](const fs::path&) -> std::optional<int64_t> {
        throw std::system_error(EIO, std::generic_category());
    });
    try {
        writer.write("s", 1, bytes(10, 1));
        FAIL() << "the write went through";
    } catch (const ChunkWriterError& e) {
        EXPECT_EQ(e.kind(), ChunkWriterError::Kind::io);
        // The step is named in the text, but this message carries no errno number, unlike those of
        // the later steps.
        EXPECT_STREQ(e.what(), "chunk write failed: free space check: Input/output error");
    }
}

// /dev/full takes the write as a full disk does: the temporary name is made a link to it.
TEST(ChunkWriter, AFullDiskGivesDiskFullAndLeavesNoFileBehind) {
    test::TempDir dir;
    ChunkWriter writer(dir.path());
    // The folder has to exist before the link can be placed in it.
    const fs::path folder = writer.prepareSession("s");
    const std::vector<uint8_t> earlier = bytes(300, 'e');
    writer.write("s", 7, earlier);
    // Every write to this device fails with ENOSPC. The link goes in after the first write, which
    // needs the temporary name for itself.
    fs::create_symlink("/dev/full", folder / "7.mp3.tmp");

    try {
        writer.write("s", 7, bytes(4096, 'n'));
        FAIL() << "the write to a full disk went through";
    } catch (const ChunkWriterError& e) {
        EXPECT_EQ(e.kind(), ChunkWriterError::Kind::diskFull);
        // The free space check had passed, so the 0 does not come from the volume's figure; it is
        // what an ENOSPC from the system is reported with.
        EXPECT_EQ(e.availableBytes(), 0);
        EXPECT_STREQ(e.what(), "disk full: 0 bytes available");
    }
    EXPECT_EQ(listing(folder), std::vector<std::string>{"7.mp3"}) << "the temporary file is removed";
    EXPECT_EQ(test::readFileBytes(folder / "7.mp3"), earlier) << "the chunk stored earlier is untouched";
    // The clean-up must remove the link and not the device it points to.
    EXPECT_TRUE(fs::exists("/dev/full"));

    // The same failure with no earlier chunk under that serial: the final name must not appear at
    // all.
    fs::create_symlink("/dev/full", folder / "8.mp3.tmp");
    EXPECT_THROW(writer.write("s", 8, bytes(10, 'n')), ChunkWriterError);
    EXPECT_FALSE(fs::exists(folder / "8.mp3"));
    // Looks at the link itself rather than at its target.
    EXPECT_FALSE(fs::is_symlink(folder / "8.mp3.tmp"));
}

TEST(ChunkWriter, FileSystemFailuresGiveTheStepTheNameAndTheSystemText) {
    test::TempDir dir;
    {
        SCOPED_TRACE("chunk root under a regular file");
        std::ofstream(dir / "plain") << "x";
        // A regular file stands where a parent folder should be, so the very first step, the free
        // space check, already fails.
        ChunkWriter writer(dir / "plain" / "audio-chunks");
        try {
            writer.write("s", 1, bytes(10, 1));
            FAIL();
        } catch (const ChunkWriterError& e) {
            EXPECT_STREQ(e.what(), "chunk write failed: free space check: Not a directory");
        }
        EXPECT_THROW(writer.availableBytes(), ChunkWriterError);
    }
    // Shared by the blocks below, each of which uses a name of its own so that they do not disturb
    // one another.
    ChunkWriter writer(dir / "root");
    {
        SCOPED_TRACE("session folder name taken by a file");
        fs::create_directories(dir / "root");
        std::ofstream(dir / "root" / "taken") << "x";
        try {
            writer.prepareSession("taken");
            FAIL();
        } catch (const ChunkWriterError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "chunk write failed: create " + (dir / "root" / "taken").string() + ": Not a directory");
        }
    }
    const fs::path folder = writer.prepareSession("s");
    {
        SCOPED_TRACE("temporary name taken by a folder");
        // Opening a folder for writing fails with EISDIR, so the write stops before it has made
        // anything.
        fs::create_directory(folder / "3.mp3.tmp");
        try {
            writer.write("s", 3, bytes(10, 1));
            FAIL();
        } catch (const ChunkWriterError& e) {
            EXPECT_EQ(e.kind(), ChunkWriterError::Kind::io);
            EXPECT_STREQ(e.what(), "chunk write failed: open 3.mp3.tmp: Is a directory (21)");
        }
        EXPECT_TRUE(fs::is_directory(folder / "3.mp3.tmp")) << "what it did not make, it does not remove";
    }
    {
        SCOPED_TRACE("final name taken by a folder that holds a file");
        // A file cannot be renamed onto a folder, so the failure comes at the last step before the
        // sync, when the temporary file is already complete.
        fs::create_directories(folder / "4.mp3" / "inside");
        try {
            writer.write("s", 4, bytes(10, 1));
            FAIL();
        } catch (const ChunkWriterError& e) {
            EXPECT_STREQ(e.what(), "chunk write failed: rename to 4.mp3: Is a directory (21)");
        }
        // This temporary file was made by the writer, so the writer removes it, unlike the folder
        // in the block above.
        EXPECT_FALSE(fs::exists(folder / "4.mp3.tmp"));
        EXPECT_TRUE(fs::is_directory(folder / "4.mp3" / "inside"));
    }
}

TEST(ChunkWriter, AnUnwritableSessionFolderIsAnIoErrorWithTheSystemText) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root; the structural failures above cover it";
    test::TempDir dir;
    ChunkWriter writer(dir.path());
    const fs::path folder = writer.prepareSession("s");
    // Read and execute still allow the folder to be listed and entered, but no file can be created
    // in it.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    try {
        writer.write("s", 1, bytes(10, 1));
        FAIL() << "wrote into a read-only folder";
    } catch (const ChunkWriterError& e) {
        EXPECT_EQ(e.kind(), ChunkWriterError::Kind::io);
        EXPECT_STREQ(e.what(), "chunk write failed: open 1.mp3.tmp: Permission denied (13)");
    }
    // The owner's full rights are put back before the test ends.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(listing(folder), std::vector<std::string>{});
}

TEST(ChunkWriter, RefusesASessionIdThatIsNotOneSafeFolderName) {
    test::TempDir dir;
    const fs::path root = dir / "store" / "audio-chunks";
    ChunkWriter writer(root);
    // The explicit length 3 keeps the zero byte in the string; built from the literal alone it
    // would end after the a. The last id is one byte over the 255 that a file name can usually
    // have.
    const std::string unsafe[] = {
        "", ".", "..", "a/b", "/tmp", "../escape", "..//", std::string("a\0b", 3), std::string(256, 'x'),
    };
    for (const std::string& id : unsafe) {
        SCOPED_TRACE("id of " + std::to_string(id.size()) + " bytes: " + id);
        // The plus turns each lambda into a plain function pointer. Without it the three would
        // have different types and could not share one list.
        for (auto call : {+[](ChunkWriter& w, const std::string& s) { w.sessionDirectory(s); },
                          +[](ChunkWriter& w, const std::string& s) { w.prepareSession(s); },
                          +[](ChunkWriter& w, const std::string& s) { w.write(s, 1, bytes(10, 1)); }}) {
            try {
                call(writer, id);
                ADD_FAILURE() << "accepted";
            } catch (const ChunkWriterError& e) {
                EXPECT_EQ(e.kind(), ChunkWriterError::Kind::io);
                EXPECT_STREQ(e.what(), "chunk write failed: session id is not a single safe folder name");
            }
        }
    }
    // Not even the store folder exists, so the id is checked before any folder is made.
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{}) << "nothing was made anywhere";

    // The accepted side of the same limits: 255 bytes still fit, and two leading dots are harmless
    // when more follows.
    const std::string longest(255, 'y');
    EXPECT_EQ(writer.write(longest, 1, bytes(10, 1)), root / longest / "1.mp3");
    EXPECT_EQ(writer.write("..a", 1, bytes(10, 1)), root / "..a" / "1.mp3");
}

// A reader watching the final name only ever sees a whole chunk, never one being written.
TEST(ChunkWriter, NoPartialChunkIsEverVisibleUnderItsFinalName) {
    test::TempDir dir;
    ChunkWriter writer(dir.path());
    const fs::path finalPath = writer.prepareSession("s") / "1.mp3";
    // One mebibyte makes the write long enough for the watcher to have a chance of looking in the
    // middle of it.
    constexpr size_t kSize = 1 << 20;
    std::atomic<bool> done{false};
    std::atomic<int> looks{0};
    std::atomic<int> partial{0};
    std::thread watcher([&] {
        while (!done.load()) {
            std::ifstream in(finalPath, std::ios::binary);
            // Until the first rename there is no file under the final name, and that does not
            // count as a look.
            if (!in) continue;
            // A file opened before a rename stays readable as it was, so a reader caught by a
            // replacement still gets the whole earlier chunk.
            std::vector<uint8_t> seen{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            looks.fetch_add(1);
            // The size is compared first, which also keeps front() away from an empty vector. One
            // value throughout rules out a mix of two chunks.
            const bool whole = seen.size() == kSize && (seen.front() == 'a' || seen.front() == 'b') &&
                               std::all_of(seen.begin(), seen.end(), [&](uint8_t b) { return b == seen.front(); });
            if (!whole) partial.fetch_add(1);
        }
    });
    // Neighbouring writes use different bytes, b first and then a, so parts of two chunks in one
    // file would be noticed.
    for (int i = 0; i < 12; ++i) writer.write("s", 1, bytes(kSize, i % 2 ? 'a' : 'b'));
    // Has to come before the join, since the watcher loops until it sees the flag.
    done = true;
    watcher.join();
    EXPECT_EQ(partial.load(), 0);
    // Without a single look the check for partial chunks would pass without having tested
    // anything.
    EXPECT_GT(looks.load(), 0);
}

TEST(ChunkWriterError, ErrnoTexts) {
    // ENOSPC decides the kind whichever step met it, and the step's name is left out of the text.
    // Other errors keep the step, the system's wording and the number.
    EXPECT_EQ(ChunkWriterError::fromErrno(ENOSPC, "write 1.mp3.tmp").kind(), ChunkWriterError::Kind::diskFull);
    EXPECT_STREQ(ChunkWriterError::fromErrno(ENOSPC, "fsync 1.mp3.tmp").what(), "disk full: 0 bytes available");
    EXPECT_STREQ(ChunkWriterError::fromErrno(EACCES, "open 1.mp3.tmp").what(),
                 "chunk write failed: open 1.mp3.tmp: Permission denied (13)");
    EXPECT_STREQ(ChunkWriterError::io("x").what(), "chunk write failed: x");
}
