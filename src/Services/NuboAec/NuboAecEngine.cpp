/*
 * Creates engines around shim handles, passes handle ownership on by move assignment and reads the
 * statistics.
 */
#include "Services/NuboAec/NuboAecEngine.h"

namespace pill {

std::unique_ptr<NuboAecEngine> NuboAecEngine::createEchoCanceller() {
    nubo_aec_handle* handle = nubo_aec_create();
    if (handle == nullptr) return nullptr;
    return std::make_unique<NuboAecEngine>(handle);
}

std::unique_ptr<NuboAecEngine> NuboAecEngine::createWith(const nubo_aec_options& options) {
    nubo_aec_handle* handle = nubo_aec_create_with(&options);
    if (handle == nullptr) return nullptr;
    return std::make_unique<NuboAecEngine>(handle);
}

NuboAecEngine& NuboAecEngine::operator=(NuboAecEngine&& other) noexcept {
    // Without this check, self-assignment would destroy the handle it keeps.
    if (this != &other) {
        nubo_aec_destroy(handle_);
        handle_ = other.handle_;
        // Leaves the source empty, so its destructor does not destroy the same handle again.
        other.handle_ = nullptr;
    }
    return *this;
}

nubo_aec_stats NuboAecEngine::stats() const {
    nubo_aec_stats out;
    nubo_aec_get_stats(handle_, &out);
    return out;
}

}  // namespace pill
