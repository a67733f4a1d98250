// scripts/run as a newcomer meets it: what it builds, what it shows while it builds, and what it starts.
// The script runs on a copy of the scripts folder, with a stand-in for the setup and for cmake that writes
// down how it was called and prints a progress line as a build would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

void writeExecutable(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(RunScript, BuildsOnlyTheHelperShowsTheBuildsProgressAndStartsIt) {
    pill::test::TempDir dir;
    const fs::path tree = dir / "repo";
    fs::create_directories(tree / "scripts");
    for (const char* script : {"run", "build"}) {
        fs::copy_file(fs::path(PILL_SOURCE_DIR) / "scripts" / script, tree / "scripts" / script);
    }
    writeExecutable(tree / "scripts" / "setup", "#!/bin/sh\nexit 0\n");
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const fs::path calls = dir / "cmake-calls";
    // The stand-in for cmake: one line per call; a build prints its progress and leaves a helper that says how
    // it was started.
    writeExecutable(bin / "cmake", "#!/bin/sh\n"
                                   "echo \"$*\" >> '" + calls.string() + "'\n"
                                   "if [ \"$1\" = --build ]; then\n"
                                   "  echo '[1/1] Linking CXX executable plovin-pill'\n"
                                   "  printf '#!/bin/sh\\necho helper started with \"$*\"\\n' > \"$2/plovin-pill\"\n"
                                   "  chmod +x \"$2/plovin-pill\"\n"
                                   "fi\n");
    fs::create_directories(tree / "build");

    const std::string command = "env -u BUILD_DIR PATH='" + bin.string() + ":/usr/bin:/bin' bash '" +
                                (tree / "scripts" / "run").string() + "' --bridge-stdio 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << output;

    std::istringstream lines(readAll(calls));
    std::string line;
    std::vector<std::string> builds;
    while (std::getline(lines, line)) {
        if (line.rfind("--build", 0) == 0) builds.push_back(line);
    }
    ASSERT_EQ(builds.size(), 1u) << readAll(calls);
    EXPECT_NE(builds[0].find("--target plovin-pill"), std::string::npos) << builds[0];
    EXPECT_EQ(builds[0].find("--target plovin-pill"), builds[0].rfind("--target")) << "no other target: " << builds[0];
    EXPECT_NE(output.find("[1/1] Linking CXX executable plovin-pill"), std::string::npos)
        << "the build's progress is shown:\n" << output;
    EXPECT_NE(output.find("helper started with --bridge-stdio"), std::string::npos) << output;
}
