/*
 * Checks for an already compiled locale first, and otherwise runs localedef in a scratch folder
 * and moves the result into place. Every return fills exactly one of folder and error, so a caller
 * can test either.
 */
#include "support/CompiledLocale.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace pill::test {

CompiledLocale compiledLocale(const std::string& name) {
    const auto dot = name.find('.');
    // Both parts must be non-empty: "de_DE.UTF-8" splits at index 5, while "de_DE", ".UTF-8" and
    // "de_DE." are refused.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {{}, "not a locale name: " + name};
    const fs::path folder = fs::path(PILL_BINARY_DIR) / "test-locales";
    const fs::path target = folder / name;
    // The presence of LC_NUMERIC marks a finished locale, here and after compiling.
    if (fs::exists(target / "LC_NUMERIC")) return {folder.string(), {}};

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return {{}, "cannot make " + folder.string() + ": " + ec.message()};
    // Made aside and renamed into place whole, so that no process ever sees half a locale.
    std::string scratch = (folder / (name + ".XXXXXX")).string();
    // mkdtemp rewrites the X's in place, so scratch then names the real folder. Being inside the
    // target's parent keeps the later rename on one filesystem.
    if (!mkdtemp(scratch.data())) return {{}, "cannot make a folder in " + folder.string() + ": " + std::strerror(errno)};
    const fs::path made = fs::path(scratch) / name;
    const fs::path output = fs::path(scratch) / "localedef.out";
    // Both output streams go to a file so that a failure can quote them.
    const std::string command = "localedef -i '" + name.substr(0, dot) + "' -f '" + name.substr(dot + 1) + "' '" +
                                made.string() + "' >'" + output.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    CompiledLocale result;
    if (status != 0 || !fs::exists(made / "LC_NUMERIC")) {
        std::ifstream in(output);
        const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The status is a wait status, where exit code 1 arrives as 256; -1 stands for no normal
        // exit.
        const int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.error = "localedef could not make " + name + " (exit " + std::to_string(code) +
                       "; its sources come with the 'locales' package): " + said;
    } else {
        fs::rename(made, target, ec);
        // Another process may have put it there first: its copy is as good.
        if (!ec || fs::exists(target / "LC_NUMERIC")) {
            result.folder = folder.string();
        } else {
            result.error = "cannot move " + made.string() + " to " + target.string() + ": " + ec.message();
        }
    }
    // Runs after the error text is built, because it overwrites ec; a failed cleanup does not
    // change the result.
    fs::remove_all(scratch, ec);
    return result;
}

}  // namespace pill::test
