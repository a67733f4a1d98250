#pragma once
// Which installed application an executable belongs to: the desktop entries (".desktop" files) of the
// XDG applications folders, indexed by the executable their Exec (or TryExec) line starts.
//
// An entry's id is its path below the applications folder with "/" turned into "-" and without
// ".desktop" ("org.mozilla.firefox"); its name is the entry's Name. Folders earlier in the list win, as
// XDG orders them ($XDG_DATA_HOME, then $XDG_DATA_DIRS). The index is built on first use and rebuilt only
// when a folder's modification time changes, so a lookup is a few stat calls and a map search.
// Thread-safe.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pill {

class DesktopEntryIndex {
public:
    struct Entry {
        std::string id;
        std::optional<std::string> name;
    };

    // `applicationFolders` in order of precedence; `searchPath` is the PATH used for Exec lines that name
    // a program without a folder.
    DesktopEntryIndex(std::vector<std::filesystem::path> applicationFolders, std::string searchPath);
    // The folders and PATH of this process's environment.
    static std::shared_ptr<DesktopEntryIndex> forEnvironment();

    // The entry whose program is `executablePath` (an absolute, resolved path), if any.
    std::optional<Entry> entryForExecutable(const std::string& executablePath) const;

private:
    void refreshLocked() const;
    std::optional<std::string> resolveProgram(const std::string& program) const;

    std::vector<std::filesystem::path> folders_;
    std::vector<std::string> searchPath_;
    mutable std::mutex mutex_;
    mutable bool built_ = false;
    mutable std::vector<std::filesystem::file_time_type> folderTimes_;
    mutable std::map<std::string, Entry> byExecutable_;
};

}  // namespace pill
