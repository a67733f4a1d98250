#pragma once
// The real helper binary, and a fixture that gives each helper a test starts folders of its own.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/AudioServerTest.h"
#include "support/TempDir.h"

namespace pill::test {

inline std::string helperBinary() { return std::string(PILL_BINARY_DIR) + "/plovin-pill"; }

// A stand-in for the host that owns the helper: a process that lives until the test kills it, its pid
// written where the helper's owner check reads it. The pid, or -1 when it could not be started.
inline pid_t startStandInOwner(const std::filesystem::path& pidFile) {
    const pid_t owner = fork();
    if (owner == 0) {
        execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (owner > 0) std::ofstream(pidFile) << owner << "\n";
    return owner;
}

// On the private audio server; every helper started by the test gets its own settings, data and runtime
// folders under `home`: nothing touches the user's, and helpers of parallel tests never see each other as
// "the running instance". Its local store is `store()`.
class HelperProcessTest : public AudioServerTest {
protected:
    TempDir home;

    void SetUp() override {
        AudioServerTest::SetUp();
        if (IsSkipped()) return;
        for (const char* sub : {"config", "data", "runtime"}) std::filesystem::create_directories(home / sub);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    }

    std::string store() const { return (home / "store").string(); }
};

}  // namespace pill::test
