/*
 * Makes, narrows and syncs folders and files through direct system calls. createFolders walks up
 * from the wanted folder until a path exists, then comes back down making the missing ones, and
 * hands the parent of each new folder to `sync` before it goes deeper. Failures come back as errno
 * values or wrapped in an error_code.
 */
#include "Platform/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Platform/UniqueFd.h"

namespace pill {

namespace fs = std::filesystem;

int PrivateFiles::syncFolder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
    return 0;
}

std::error_code PrivateFiles::createFolders(const fs::path& folder, const FolderSync& sync) {
    const auto failure = [](int err) { return std::error_code(err, std::generic_category()); };
    // The missing folders, deepest first.
    std::vector<fs::path> missing;
    struct stat info {};
    fs::path at = folder.lexically_normal();
    if (!at.empty() && !at.has_filename()) at = at.parent_path();  // "a/b/" is "a/b"
    // For a relative "a/b" with nothing there, this collects "a/b" and "a" and ends with `at`
    // empty; an absolute path ends at the root, which is its own parent.
    while (!at.empty() && ::stat(at.c_str(), &info) != 0) {
        if (errno != ENOENT) return failure(errno);
        missing.push_back(at);
        if (at == at.parent_path()) break;
        at = at.parent_path();
    }
    if (missing.empty()) {
        // An empty `folder` also lands here: stat was not called, so the zeroed mode is no
        // folder's and the answer is ENOTDIR.
        if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
        if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), kFolderMode) != 0) return failure(errno);
        return {};
    }
    if (!at.empty() && !S_ISDIR(info.st_mode)) return failure(ENOTDIR);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), kFolderMode) != 0) {
            // Made meanwhile by someone else: use it as it is, unless it is not a folder.
            if (errno != EEXIST) return failure(errno);
            if (::stat(it->c_str(), &info) != 0) return failure(errno);
            if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
            continue;
        }
        // mkdir's mode passes through the umask; the folder is exactly 0700 whatever it is.
        if (::chmod(it->c_str(), kFolderMode) != 0) return failure(errno);
        // A relative "a" has no parent path, so the working folder is the one to sync.
        const fs::path parent = it->has_parent_path() ? it->parent_path() : fs::path(".");
        if (int err = sync(parent)) return failure(err);
    }
    return {};
}

void PrivateFiles::createFoldersOrThrow(const fs::path& folder) {
    if (std::error_code ec = createFolders(folder)) throw fs::filesystem_error("create folder", folder, ec);
}

int PrivateFiles::openFile(const fs::path& file, int flags) {
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC, kFileMode);
    if (fd < 0) return -1;
    if (::fchmod(fd, kFileMode) != 0) {
        // close may overwrite errno, and the caller is to see why fchmod failed.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void PrivateFiles::restrictFile(const fs::path& file) { ::chmod(file.c_str(), kFileMode); }

}  // namespace pill
