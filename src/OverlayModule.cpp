#include "OverlayModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include "Platform/ProcessExecutables.h"

namespace pill {

std::filesystem::path OverlayModule::besideExecutable() {
    const std::filesystem::path exe = processExecutable(::getpid());
    if (exe.empty()) return {};
    return exe.parent_path() / fileName;
}

std::unique_ptr<OverlayModule> OverlayModule::load(const std::filesystem::path& file, std::string& error) {
    if (file.empty()) {
        error = "the helper's own folder is unknown";
        return nullptr;
    }
    // Every symbol is bound now, so that a module that does not fit fails here and not later on the
    // toolkit's thread; its own symbols stay out of the global scope.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        error = reason ? reason : ("cannot load " + file.string());
        return nullptr;
    }
    using Entry = const OverlayModuleTable* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, entryPoint));
    const OverlayModuleTable* table = entry ? entry() : nullptr;
    if (table == nullptr) {
        error = file.string() + " has no " + entryPoint;
    } else if (table->version != OverlayModuleTable::currentVersion) {
        error = file.string() + " offers version " + std::to_string(table->version) + ", the helper needs " +
                std::to_string(OverlayModuleTable::currentVersion);
    } else if (!table->makeApplication || !table->runApplication || !table->destroyApplication || !table->makePanel) {
        error = file.string() + " offers an incomplete table";
    } else {
        return std::unique_ptr<OverlayModule>(new OverlayModule(table));
    }
    ::dlclose(handle);  // nothing of it has run but its entry point
    return nullptr;
}

}  // namespace pill
