/*
 * Fills the struct by position, so the calls must keep its field order.
 */
#include "Platform/UserDirectories.h"

#include "Platform/LoginItem.h"

namespace pill {

UserDirectories UserDirectories::fromEnvironment() {
    return UserDirectories{homeDirectory(), xdgConfigHome(), xdgDataHome()};
}

}  // namespace pill
