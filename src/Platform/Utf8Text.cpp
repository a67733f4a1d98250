#include "Platform/Utf8Text.h"

#include <nlohmann/json.hpp>

namespace pill {

std::string validUtf8(std::string_view text) {
    // The writer's own replacement, so that what comes out is what the link accepts.
    const std::string quoted =
        nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace pill
