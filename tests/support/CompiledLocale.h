#pragma once
// A glibc locale that the machine may not have (a fresh one has only C and C.UTF-8), compiled from the
// `locales` package's sources into the build folder. A process finds it through LOCPATH, so nothing of the
// system changes.
#include <string>

namespace pill::test {

struct CompiledLocale {
    // The folder to give as LOCPATH; empty when the locale could not be made.
    std::string folder;
    // Why it could not be made.
    std::string error;
};

// `name` is source and character set, as "de_DE.UTF-8". Compiled once per build folder and kept; test
// programs running side by side may ask for the same one at the same time.
CompiledLocale compiledLocale(const std::string& name);

}  // namespace pill::test
