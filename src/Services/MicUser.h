#pragma once
// An application that uses the microphone, as the usage monitor reports it and the overlay decision sees
// it. Two users are the same user when their ids match, whatever their display names: a set holds at most
// one user per application.
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>

namespace pill {

struct MicUser {
    // The application's id (its desktop id, its stream's application id, or its binary name); for a child
    // process that captures on an application's behalf, the id of that application.
    std::string id;
    // What the prompt shows and what the disabled-apps store keeps; the id when the application has no name.
    std::string displayName;

    friend bool operator==(const MicUser& a, const MicUser& b) { return a.id == b.id; }
};

struct MicUserHash {
    std::size_t operator()(const MicUser& user) const noexcept { return std::hash<std::string>{}(user.id); }
};

using MicUserSet = std::unordered_set<MicUser, MicUserHash>;

}  // namespace pill
