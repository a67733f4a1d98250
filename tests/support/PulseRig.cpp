/*
 * Runs a PulseAudio server for a test by way of a shell script, pactl and paplay. The constructor
 * starts the server with a temporary folder and points this process's PULSE_SERVER at it; the
 * destructor stops it and restores the old value. The methods in between build shell commands and
 * parse what they print, except that playback spawns its program directly and dropClients talks to
 * the daemon's command-line socket. The environment is shared by the whole process, so rigs that
 * overlap must end in the reverse order of their start.
 */
#include "PulseRig.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

// Passed to paplay when it is spawned, so the player inherits this process's environment.
extern char** environ;

namespace pill::test {

namespace {

std::string script() { return std::string(PILL_SOURCE_DIR) + "/tests/rig/pulse-rig.sh"; }

// Makes one shell word of any text: a quote inside ends the string, is added escaped, and a new
// string begins. Paths with spaces survive this way.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Returns the exit code, or -1 when the shell could not be started or was ended by a signal.
// Standard error is merged into the output, so callers can put the tool's own message into their
// exceptions.
int run(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::array<char, 4096> buffer;
    std::string text;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
    // pclose comes after the output has been read to its end; a command with much to say would
    // otherwise block on a full pipe.
    const int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool PulseRig::available() { return run("command -v pulseaudio pactl paplay", nullptr) == 0; }

PulseRig::PulseRig() {
    std::string output;
    const int status =
        run(quote(script()) + " start " + quote(dir_.path().string()) + " " + std::to_string(getpid()), &output);
    if (status != 0) throw std::runtime_error("pulse rig did not start: " + output);
    // The last line is the server address.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    // Without a line break the whole output is the address; otherwise it is what follows the last
    // one. The trailing breaks had to go first, or this would be empty.
    server_ = output.substr(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);
    // The flag tells a variable that was unset from one that was set to an empty string, so the
    // destructor can restore either state.
    if (const char* previous = std::getenv("PULSE_SERVER")) {
        hadPreviousServer_ = true;
        previousServer_ = previous;
    }
    setenv("PULSE_SERVER", server_.c_str(), 1);
}

// The script gets the same folder again, and server_ and PULSE_SERVER keep the values from the
// constructor. The result of the stop is ignored; a failed start throws.
void PulseRig::restart() {
    run(quote(script()) + " stop " + quote(dir_.path().string()), nullptr);
    std::string output;
    const int status =
        run(quote(script()) + " start " + quote(dir_.path().string()) + " " + std::to_string(getpid()), &output);
    if (status != 0) throw std::runtime_error("pulse rig did not restart: " + output);
}

PulseRig::~PulseRig() {
    // The destructor's body runs before dir_ is destroyed, so the script still has its folder to
    // work with.
    run(quote(script()) + " stop " + quote(dir_.path().string()), nullptr);
    if (hadPreviousServer_) setenv("PULSE_SERVER", previousServer_.c_str(), 1);
    else unsetenv("PULSE_SERVER");
}

// Gives an empty string when the file cannot be read.
std::string PulseRig::deniedServer() const {
    std::ifstream in(dir_.path() / "denied-server");
    std::string address;
    std::getline(in, address);
    return address;
}

pid_t PulseRig::daemonPid() const {
    std::ifstream in(dir_.path() / "daemon.pid");
    // Stays -1 when the file cannot be opened.
    pid_t pid = -1;
    in >> pid;
    return pid;
}

// The arguments reach the shell as they are, so callers quote what needs it. The server is named
// in the command itself, which makes the call independent of the current PULSE_SERVER.
int PulseRig::pactl(const std::string& arguments, std::string* output) const {
    return run("PULSE_SERVER=" + quote(server_) + " pactl " + arguments, output);
}

int PulseRig::clientRecordStreams() const {
    std::string out;
    pactl("list short source-outputs", &out);
    int count = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, source, client;
        // The third column is the client's index, or "-" for a stream that belongs to no client;
        // such streams are not counted.
        if (fields >> index >> source >> client && client != "-") ++count;
    }
    return count;
}

// Takes two listings, because the long one names a stream's source by index alone. The first gives
// a map from index to name, the second the streams.
std::vector<std::string> PulseRig::recordStreamSources(const std::string& mediaName) const {
    std::map<std::string, std::string> names;  // index -> name
    std::string out;
    pactl("list short sources", &out);
    std::istringstream sources(out);
    for (std::string line; std::getline(sources, line);) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        names[index] = name;
    }
    pactl("list source-outputs", &out);
    std::vector<std::string> found;
    std::string source;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // In a stream's block the source line comes before the properties, so the index is
        // remembered until media.name turns up. A stream on a source that is missing from the map
        // gets an empty name.
        if (line.find("Source: ") != std::string::npos) source = line.substr(line.find("Source: ") + 8);
        if (line.find("media.name = \"" + mediaName + "\"") != std::string::npos) found.push_back(names[source]);
    }
    return found;
}

// Finds the first loaded module whose line contains the argument and returns its index, the text
// before the first tab. Empty when the list cannot be had or nothing matches.
std::string PulseRig::module(const std::string& argument) const {
    std::string modules;
    if (pactl("list short modules", &modules) != 0) return {};
    std::istringstream lines(modules);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(argument) != std::string::npos) return line.substr(0, line.find('\t'));
    }
    return {};
}

void PulseRig::speakersAlone() const {
    std::string output;
    // The tone becomes the default source before the other microphones go, so the default never
    // rests on one that is about to be unloaded.
    if (pactl("load-module module-sine-source source_name=tone-mic frequency=440", &output) != 0 ||
        pactl("set-default-source tone-mic", &output) != 0) {
        throw std::runtime_error("cannot load the tone microphone: " + output);
    }
    // The microphones before the feeds they record.
    for (const char* argument : {"source_name=mic ", "source_name=mic2 ", "source_name=stereo-mic ", "sink_name=mic-feed ",
                                 "sink_name=mic2-feed ", "sink_name=stereo-mic-feed "}) {
        // The space at the end of each argument matters: without it, source_name=mic would also
        // match the line of mic2.
        const std::string index = module(argument);
        if (index.empty() || pactl("unload-module " + index, &output) != 0) {
            throw std::runtime_error(std::string("cannot unload ") + argument + ": " + output);
        }
    }
}

namespace {

// A connection to the daemon's command-line socket, or -1.
int connectUnix(const std::filesystem::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy leaves out its last byte, so the path stays
    // terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

}  // namespace

// Works in three steps: list the matching clients, send a kill command for each, then wait until
// their indices are gone. Returns how many there were, and 0 without touching the daemon when
// there were none.
int PulseRig::dropClients(const std::string& clientName) const {
    // The client indices of this process called `clientName`, from "Client #N" blocks.
    const auto ours = [&] {
        std::string out;
        pactl("list clients", &out);
        std::vector<std::string> found;
        std::string index, name, pid;
        const auto flush = [&] {
            // The name alone could match a client of another process on the same server, so the
            // process id must match too.
            if (!index.empty() && name == clientName && pid == std::to_string(getpid())) found.push_back(index);
            index.clear();
            name.clear();
            pid.clear();
        };
        const auto value = [](const std::string& line) {
            // Takes the text between the first and the last quote: application.name = "abc" gives
            // abc.
            const size_t open = line.find('"');
            return open == std::string::npos ? std::string() : line.substr(open + 1, line.rfind('"') - open - 1);
        };
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Client #", 0) == 0) {
                // A block has no end mark, so the next header closes it, and the last one is
                // closed after the loop. On the first header the index is still empty and nothing
                // is added.
                flush();
                index = line.substr(8);
            } else if (line.find("application.name = ") != std::string::npos) {
                name = value(line);
            } else if (line.find("application.process.id = ") != std::string::npos) {
                pid = value(line);
            }
        }
        flush();
        return found;
    };
    const auto clients = ours();
    if (clients.empty()) return 0;
    // pactl cannot kill a client; the daemon's command line can (loaded on first use, and again after a
    // restart).
    const auto cli = dir_.path() / "cli";
    int fd = connectUnix(cli);
    if (fd < 0) {
        // A socket file can outlive the daemon that made it. It is removed so that the newly
        // loaded module can create its own at that path.
        std::filesystem::remove(cli);
        std::string output;
        if (pactl("load-module module-cli-protocol-unix socket=" + quote(cli.string()), &output) != 0) {
            throw std::runtime_error("cannot load the command line: " + output);
        }
        fd = connectUnix(cli);
        if (fd < 0) throw std::runtime_error("cannot reach the command line");
    }
    std::string commands;
    for (const auto& index : clients) commands += "kill-client " + index + "\n";
    // MSG_NOSIGNAL turns a closed connection into a failed send instead of a SIGPIPE that would
    // end the test process. The outcome is kept and reported after the socket is closed.
    const bool sent = send(fd, commands.data(), commands.size(), MSG_NOSIGNAL) == ssize_t(commands.size());
    // The daemon answers each line, then closes once it has read our end.
    shutdown(fd, SHUT_WR);
    // Bounds the wait for replies: a daemon that stays silent for two seconds ends the loop below.
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::array<char, 4096> buffer;
    while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
    close(fd);
    if (!sent) throw std::runtime_error("cannot write to the command line");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A client that connects again gets a new index.
    const auto dropped = [&] {
        const auto now = ours();
        return std::none_of(clients.begin(), clients.end(),
                            [&](const std::string& index) { return std::find(now.begin(), now.end(), index) != now.end(); });
    };
    // The replies are not looked at; what counts is that the old indices have left the client
    // list, checked every 20 ms for up to five seconds.
    while (!dropped()) {
        if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("clients not dropped");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return int(clients.size());
}

void PulseRig::unplug(const std::string& microphone) const {
    std::string output;
    if (run(quote(script()) + " unplug " + quote(dir_.path().string()) + " " + quote(microphone), &output) != 0) {
        throw std::runtime_error("unplug failed: " + output);
    }
}

void PulseRig::plug(const std::string& microphone) const {
    std::string output;
    if (run(quote(script()) + " plug " + quote(dir_.path().string()) + " " + quote(microphone), &output) != 0) {
        throw std::runtime_error("plug failed: " + output);
    }
}

// The gain is sent with six decimals, -6 as -6.000000, and goes along even when the echo is
// switched off.
void PulseRig::setEcho(bool on, double gainDb) const {
    std::string output;
    if (run(quote(script()) + " echo " + quote(dir_.path().string()) + (on ? " on " : " off ") +
                std::to_string(gainDb),
            &output) != 0) {
        throw std::runtime_error("echo failed: " + output);
    }
}

PulseRig::Player PulseRig::play(const std::string& sink, const std::string& wavPath) const {
    const std::string device = "--device=" + sink;
    const std::string serverArg = "--server=" + server_;
    // No shell is involved, so sink and path need no quoting. The array points into the strings
    // above, which must live until the spawn has returned.
    std::vector<char*> argv{const_cast<char*>("paplay"), const_cast<char*>(serverArg.c_str()),
                            const_cast<char*>(device.c_str()), const_cast<char*>(wavPath.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "paplay", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start paplay");
    }
    return Player(pid);
}

// Ends a player that is still running and waits for it, so that no zombie is left behind.
PulseRig::Player::~Player() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

// True means that the player ended by itself with exit code 0. False covers both a failed player
// and a timeout; after a timeout the pid is kept, so wait can be called again or the destructor
// can stop it.
bool PulseRig::Player::wait(int timeoutMs) {
    if (pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // The process has been reaped here, so its pid must not be signalled or waited for
            // again.
            pid_ = -1;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace pill::test
