#pragma once
// Files that hold meeting audio and its index: private to the user and durable once written.
//
// Folders are 0700 and files 0600 whatever the process's umask (the host runs as the same user, so it
// reads them all the same). A folder is only durable once the folder holding it has been synced: every
// folder created here is synced into its parent at once, and a writer that renames a finished file into a
// folder syncs that folder (syncFolder) before it reports the file stored.
//
// Thread contract: no state; safe from any thread.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <system_error>

namespace pill {

class PrivateFiles {
public:
    static constexpr mode_t kFolderMode = 0700;
    static constexpr mode_t kFileMode = 0600;

    // Makes the names created, renamed or removed in `folder` survive a power loss: 0, or the errno of the
    // failure. A file system that cannot sync a folder (EINVAL) has nothing more to give: that counts as done.
    using FolderSync = std::function<int(const std::filesystem::path& folder)>;
    static int syncFolder(const std::filesystem::path& folder);

    // Creates `folder` and every missing folder above it, each 0700 and each synced into its parent when it
    // is made; an existing `folder` open to others is narrowed to 0700 (folders above it that exist are left
    // as they are). A path through a regular file gives ENOTDIR.
    static std::error_code createFolders(const std::filesystem::path& folder, const FolderSync& sync = syncFolder);
    // The same, throwing the failure as std::filesystem::filesystem_error.
    static void createFoldersOrThrow(const std::filesystem::path& folder);

    // open(2) with `flags` (O_CLOEXEC is added), creating the file 0600 when `flags` hold O_CREAT; the file
    // opened is set to 0600 whatever the umask or its earlier mode. -1 with errno set on failure.
    static int openFile(const std::filesystem::path& file, int flags);

    // Narrows an existing file to 0600; nothing when there is no such file.
    static void restrictFile(const std::filesystem::path& file);
};

}  // namespace pill
