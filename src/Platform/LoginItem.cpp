#include "Platform/LoginItem.h"

#include "Platform/DesktopEntryFile.h"
#include "Platform/FullWrite.h"
#include "Platform/RegularFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace pill {

namespace fs = std::filesystem;

namespace {
// Far beyond any entry the helper writes or a desktop's settings make of it; a larger file is replaced.
constexpr size_t kMaxEntryBytes = 64 * 1024;
}  // namespace

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

static std::string xdgDir(const char* var, const char* fallbackBelowHome) {
    if (const char* v = std::getenv(var); v && v[0] == '/') return v;
    return (fs::path(homeDirectory()) / fallbackBelowHome).string();
}

std::string xdgConfigHome() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
std::string xdgDataHome() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

LoginItem::LoginItem(std::string configHome, std::string executable)
    : configHome_(std::move(configHome)), executable_(std::move(executable)) {}

LoginItem LoginItem::forCurrentProcess() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return LoginItem(xdgConfigHome(), ec ? std::string("plovin-pill") : exe.string());
}

std::string LoginItem::entryPath() const {
    return (fs::path(configHome_) / "autostart" / "plovin-pill.desktop").string();
}

// The Exec key's quoting rules: a quoted argument escapes ", `, $ and \ with a backslash, and a literal
// "%" is written "%%" (a "%" alone starts a field code, which the launcher replaces).
static std::string quoteExecArgument(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A string value of a desktop entry: its backslashes, and the control characters that would break its line,
// escaped. Launchers undo this before the Exec rules, so a backslash of the path is four in the file.
static std::string escapeString(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The Exec value that starts `executable`. The desktop's launchers (GLib's, systemd's) look the program's
// own word up as written, before "%%" is undone: a path with a "%" would never be found. Such a path goes
// as an argument of env, which launchers do undo.
static std::string execValue(const std::string& executable) {
    const std::string command = quoteExecArgument(executable);
    return escapeString(executable.find('%') == std::string::npos ? command : "env " + command);
}

std::string LoginItem::entryText() const {
    std::ostringstream s;
    s << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=Pendrik Recorder\n"
      << "Exec=" << execValue(executable_) << "\n"
      << "NoDisplay=true\n"
      << "X-GNOME-Autostart-enabled=true\n";
    return s.str();
}

// Whether an autostart entry's main group turns it off: "Hidden=true" (the entry is deleted, for the
// desktop) or "X-GNOME-Autostart-enabled=false" (switched off in the desktop's settings).
static bool turnedOff(const std::string& entry) {
    std::istringstream in(entry);
    for (const auto& [key, value] : desktopEntryMainGroup(in)) {
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return true;
        }
    }
    return false;
}

LoginItem::Result LoginItem::registerItem() const {
    // env takes a word with "=" for a setting, not its program: such an entry would start nothing, silently.
    if (executable_.find('%') != std::string::npos && executable_.find('=') != std::string::npos) {
        return {false, kIoError, "no login item can start " + executable_ + ": its path holds both \"%\" and \"=\""};
    }
    const std::string path = entryPath();
    const std::string text = entryText();
    // Read at every launch, before the helper serves anything: whatever stands at the path must not make it
    // wait, and what is not a regular file is the user's to keep. A link to one is followed: users who keep
    // their settings in a folder of their own link the entry from there.
    const RegularFileRead existing = readRegularFile(path, kMaxEntryBytes, LastLink::follow);
    if (existing.error == 0) {
        if (existing.text == text) return {false, kAlreadyRegistered, "the login item is already registered"};
        if (turnedOff(existing.text)) return {false, kTurnedOffByUser, "the login item was turned off by the user"};
        // A new entry would take the link's place, and the user's own copy would stay behind, unchanged.
        struct stat link {};
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return {false, kIoError, path + " is a link the user keeps, to an entry that is not ours: left as it is"};
        }
    } else if (existing.error == EINVAL || existing.error == ELOOP || existing.error == ENXIO) {
        return {false, kIoError, path + " is not a regular file"};
    } else if (existing.error != ENOENT && existing.error != EFBIG) {
        return {false, kIoError, path + ": " + std::strerror(existing.error)};
    }
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) return {false, kIoError, ec.message()};
    const std::string tmp = path + ".tmp";
    // Always a new file: one left behind could be anything, a FIFO whose open would wait for a reader.
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return {false, kIoError, std::strerror(errno)};
    if (int err = writeFully(fd, text.data(), text.size())) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return {false, kIoError, std::strerror(err)};
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return {false, kIoError, std::strerror(err)};
    }
    return {};
}

LoginItem::Result LoginItem::unregisterItem() const {
    if (::unlink(entryPath().c_str()) != 0) {
        if (errno == ENOENT) return {false, kNotRegistered, "the login item is not registered"};
        return {false, kIoError, std::strerror(errno)};
    }
    return {};
}

}  // namespace pill
