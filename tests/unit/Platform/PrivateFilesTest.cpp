// Private, durable files and folders: 0700 folders and 0600 files whatever the umask, and every folder
// made synced into its parent once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "Platform/PrivateFiles.h"
#include "support/ScopedUmask.h"
#include "support/TempDir.h"

using namespace pill;
using namespace pill::test;
namespace fs = std::filesystem;

// Exercises folder creation, folder syncing and file opening in a temporary directory, then reads
// the resulting modes back from disk. createFolders takes an optional sync callback, which lets a
// test record the folders passed to it or make a sync fail. Failures arrive in different forms:
// createFolders gives an error code that is false on success, syncFolder an errno number, and
// openFile -1 with errno set.
TEST(PrivateFiles, FoldersMadeAreOwnerOnlyWhateverTheUmaskAndSyncedIntoTheirParentsOnce) {
    TempDir dir;
    const fs::path deepest = dir / "a" / "b" / "c";
    // The last mask strips the owner's write bit too: a plain 0700 mkdir would yield 0500.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        // Each mask needs fresh folders, since existing ones are not synced again.
        fs::remove_all(dir / "a");
        std::vector<fs::path> synced;
        auto record = [&](const fs::path& folder) {
            synced.push_back(folder);
            return 0;
        };
        {
            ScopedUmask umask(mask);
            ASSERT_FALSE(PrivateFiles::createFolders(deepest, record));
        }
        for (const fs::path& folder : {dir / "a", dir / "a" / "b", deepest}) {
            EXPECT_EQ(modeOf(folder.c_str()), 0700u) << folder;
        }
        // Making a syncs the temporary directory, b syncs a, and c syncs b; c itself gained no
        // entry, so it is absent.
        EXPECT_EQ(synced, (std::vector<fs::path>{dir.path(), dir / "a", dir / "a" / "b"}));
        synced.clear();
        ASSERT_FALSE(PrivateFiles::createFolders(deepest, record));
        EXPECT_TRUE(synced.empty()) << "a folder that exists is not synced again";
    }
}

TEST(PrivateFiles, AnExistingFolderOpenToOthersIsNarrowedAndOneThatIsAFileIsRefused) {
    TempDir dir;
    fs::create_directories(dir / "wide");
    fs::permissions(dir / "wide", fs::perms::all);
    EXPECT_FALSE(PrivateFiles::createFolders(dir / "wide"));
    EXPECT_EQ(modeOf((dir / "wide").c_str()), 0700u);

    std::ofstream(dir / "plain") << "x";
    EXPECT_EQ(PrivateFiles::createFolders(dir / "plain"), std::errc::not_a_directory);
    EXPECT_EQ(PrivateFiles::createFolders(dir / "plain" / "below"), std::errc::not_a_directory);
}

TEST(PrivateFiles, AFolderThatCannotBeSyncedFailsItsCreation) {
    TempDir dir;
    auto failing = [](const fs::path&) { return EIO; };
    EXPECT_EQ(PrivateFiles::createFolders(dir / "x", failing), std::errc::io_error);
    EXPECT_EQ(PrivateFiles::syncFolder(dir / "missing"), ENOENT);
    EXPECT_EQ(PrivateFiles::syncFolder(dir.path()), 0);
}

TEST(PrivateFiles, FilesOpenedAreOwnerOnlyWhateverTheUmaskOrTheirEarlierMode) {
    TempDir dir;
    {
        // With no bits masked, 0600 has to come from openFile itself.
        ScopedUmask umask(0);
        int fd = PrivateFiles::openFile(dir / "new", O_WRONLY | O_CREAT);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(modeOf((dir / "new").c_str()), 0600u);

    std::ofstream(dir / "earlier") << "x";
    fs::permissions(dir / "earlier", fs::perms::all);
    // Without O_CREAT, open() ignores any mode, so an existing file's 0777 must be narrowed
    // separately.
    int fd = PrivateFiles::openFile(dir / "earlier", O_RDWR);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(modeOf((dir / "earlier").c_str()), 0600u);

    EXPECT_EQ(PrivateFiles::openFile(dir / "absent", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}
