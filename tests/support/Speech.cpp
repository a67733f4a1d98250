#include "support/Speech.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/TempDir.h"

extern char** environ;

namespace pill::test {

int runQuietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::vector<int16_t> synthesize(const std::string& text) {
    TempDir dir;
    const std::string wav = (dir / "speech.wav").string();
    const std::string raw = (dir / "speech.raw").string();
    if (runQuietly({"espeak-ng", "-w", wav, "--", text}) != 0) {
        throw std::runtime_error("espeak-ng could not speak the test sentence (is espeak-ng installed?)");
    }
    if (runQuietly({"sox", wav, "-t", "raw", "-r", "16000", "-c", "1", "-e", "signed-integer", "-b", "16",
                    "-L", raw}) != 0) {
        throw std::runtime_error("sox could not resample the test speech to 16 kHz (is sox installed?)");
    }
    std::ifstream in(raw, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    std::vector<int16_t> samples(bytes / sizeof(int16_t));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    if (!in || samples.empty()) throw std::runtime_error("no speech samples came out of espeak-ng and sox");
    return samples;
}

}  // namespace

const std::vector<int16_t>& spokenSpeech(const std::string& text) {
    static std::mutex mutex;
    static std::map<std::string, std::vector<int16_t>> cache;
    std::lock_guard lock(mutex);
    auto it = cache.find(text);
    if (it == cache.end()) it = cache.emplace(text, synthesize(text)).first;
    return it->second;
}

}  // namespace pill::test
