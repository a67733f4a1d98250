/*
 * Maps executables to desktop entries. A lookup takes the mutex, compares the folders'
 * modification times with those of the last build, and rescans if they differ. The scan gives each
 * entry file an id, parses its fields, cuts the program out of the Exec line and resolves it to a
 * canonical path, which becomes the map key. Lookups match that key exactly, so a path that still
 * goes through a symlink finds nothing.
 */
#include "Platform/DesktopEntryIndex.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "Platform/DesktopEntryFile.h"
#include "Platform/LoginItem.h"

namespace pill {

namespace fs = std::filesystem;

namespace {

// Empty parts are dropped, so "/a::/b:" gives "/a" and "/b".
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const auto colon = text.find(':', start);
        const auto end = colon == std::string::npos ? text.size() : colon;
        if (end > start) parts.push_back(text.substr(start, end - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return parts;
}

// The words of an Exec line (its string escapes undone already), with double quotes and their backslash
// escapes undone and "%%" made "%".
std::vector<std::string> execWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
            word += line[++i];
            inWord = true;
        } else if (quoted) {
            if (c == '\\' && i + 1 < line.size()) word += line[++i];
            else if (c == '"') quoted = false;
            else word += c;
        } else if (c == '"') {
            // Marking the word as begun here lets an empty pair of quotes yield an empty word, and
            // lets quoted text join what touches it: a"b c"d is the one word "ab cd".
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// The program an Exec line starts, past an "env" prefix and its VAR=value words.
std::optional<std::string> execProgram(const std::string& line) {
    // For "env LANG=C /opt/app %U" the index steps past "env" and "LANG=C" and stops at
    // "/opt/app". A word that starts with "/" is taken as the program even if it contains "=".
    const auto words = execWords(line);
    size_t i = 0;
    if (i < words.size() && (words[i] == "env" || words[i] == "/usr/bin/env")) {
        ++i;
        while (i < words.size() && words[i].find('=') != std::string::npos && words[i].front() != '/') ++i;
    }
    if (i >= words.size() || words[i].empty()) return std::nullopt;
    return words[i];
}

struct ParsedEntry {
    bool application = false;
    bool hidden = false;
    std::optional<std::string> name, exec, tryExec;
};

// For Name, Exec and TryExec the first line counts, for Type and Hidden the last. A file that
// cannot be opened yields no pairs, so `application` stays false and the scan skips it.
ParsedEntry parseEntry(const fs::path& file) {
    ParsedEntry entry;
    std::ifstream in(file);
    for (const auto& [key, value] : desktopEntryMainGroup(in)) {
        if (key == "Type") entry.application = value == "Application";
        else if (key == "Hidden") entry.hidden = value == "true";
        else if (key == "Name" && !entry.name) entry.name = desktopEntryString(value);
        else if (key == "Exec" && !entry.exec) entry.exec = desktopEntryString(value);
        else if (key == "TryExec" && !entry.tryExec) entry.tryExec = desktopEntryString(value);
    }
    return entry;
}

// Turns "kde/app.desktop" into "kde-app". The path must end in ".desktop", which the scan has
// checked, or the size subtraction would cut the wrong text or wrap around.
std::string desktopId(const fs::path& relative) {
    std::string id = relative.generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    static constexpr std::string_view kSuffix = ".desktop";
    id.resize(id.size() - kSuffix.size());
    return id;
}

// A folder that is missing or cannot be read gets the minimum time, so its later appearance counts
// as a change and triggers a rebuild.
fs::file_time_type folderTime(const fs::path& folder) {
    std::error_code ec;
    const auto time = fs::last_write_time(folder, ec);
    return ec ? fs::file_time_type::min() : time;
}

}  // namespace

DesktopEntryIndex::DesktopEntryIndex(std::vector<fs::path> applicationFolders, std::string searchPath)
    : folders_(std::move(applicationFolders)), searchPath_(splitList(searchPath)) {}

std::shared_ptr<DesktopEntryIndex> DesktopEntryIndex::forEnvironment() {
    std::vector<fs::path> folders{fs::path(xdgDataHome()) / "applications"};
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::vector<std::string> dirs = splitList(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share");
    for (const auto& dir : dirs) {
        // Relative folders are dropped, as they would depend on the process's working directory.
        if (!dir.empty() && dir.front() == '/') folders.push_back(fs::path(dir) / "applications");
    }
    const char* path = std::getenv("PATH");
    return std::make_shared<DesktopEntryIndex>(std::move(folders), path ? path : "/usr/local/bin:/usr/bin:/bin");
}

// Symlinks are resolved so that the result can equal a running process's real path. A relative
// path containing a slash is refused, and a bare name takes the first executable match along the
// search path.
std::optional<std::string> DesktopEntryIndex::resolveProgram(const std::string& program) const {
    std::error_code ec;
    if (program.find('/') != std::string::npos) {
        if (program.front() != '/') return std::nullopt;
        auto resolved = fs::canonical(program, ec);
        if (ec) return std::nullopt;
        return resolved.string();
    }
    for (const auto& dir : searchPath_) {
        const fs::path candidate = fs::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) != 0) continue;
        auto resolved = fs::canonical(candidate, ec);
        if (!ec) return resolved.string();
    }
    return std::nullopt;
}

// The caller must hold `mutex_`, since this replaces the mutable index. The times are read before
// the scan, so a folder changed during it differs at the next lookup and is scanned again.
void DesktopEntryIndex::refreshLocked() const {
    std::vector<fs::file_time_type> times;
    times.reserve(folders_.size());
    for (const auto& folder : folders_) times.push_back(folderTime(folder));
    if (built_ && times == folderTimes_) return;
    built_ = true;
    folderTimes_ = std::move(times);
    byExecutable_.clear();
    std::set<std::string> seenIds;
    for (const auto& folder : folders_) {
        std::error_code ec;
        std::vector<fs::path> files;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) files.push_back(it->path());
        }
        // Directory iteration has no fixed order; sorting makes the winner the same on each build
        // when two entries share an id or a program.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const std::string id = desktopId(file.lexically_relative(folder));
            // An earlier folder's entry with the same id hides this one, even a hidden entry.
            if (!seenIds.insert(id).second) continue;
            const ParsedEntry parsed = parseEntry(file);
            if (!parsed.application || parsed.hidden) continue;
            // Exec is a command line; TryExec names the program alone.
            std::vector<std::string> programs;
            if (parsed.exec) {
                if (auto program = execProgram(*parsed.exec)) programs.push_back(*program);
            }
            if (parsed.tryExec && !parsed.tryExec->empty()) programs.push_back(*parsed.tryExec);
            for (const auto& program : programs) {
                // try_emplace keeps the entry already there, so a program claimed by several
                // entries belongs to the earliest folder's, then to the first by path.
                if (auto resolved = resolveProgram(program)) byExecutable_.try_emplace(*resolved, Entry{id, parsed.name});
            }
        }
    }
}

std::optional<DesktopEntryIndex::Entry> DesktopEntryIndex::entryForExecutable(const std::string& executablePath) const {
    std::lock_guard<std::mutex> g(mutex_);
    refreshLocked();
    const auto it = byExecutable_.find(executablePath);
    if (it == byExecutable_.end()) return std::nullopt;
    // Returned as a copy, because a later rebuild clears the map.
    return it->second;
}

}  // namespace pill
