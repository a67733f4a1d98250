#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/RandomUuid.h"

using namespace pill;

TEST(RandomUuid, IsAVersionFourUuidInTheLettersAsked) {
    const std::regex lower("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::regex upper("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    for (int i = 0; i < 200; ++i) {
        const std::string a = makeRandomUuid(UuidCase::lower);
        const std::string b = makeRandomUuid(UuidCase::upper);
        ASSERT_TRUE(std::regex_match(a, lower)) << a;
        ASSERT_TRUE(std::regex_match(b, upper)) << b;
    }
}

// Each new thread stands for a new run of the helper: the first ids of many never meet, nor do the ids
// that follow them.
TEST(RandomUuid, FreshThreadsNeverRepeatEachOthersIds) {
    constexpr int kThreads = 2000, kEach = 4;
    std::vector<std::string> ids(kThreads * kEach);
    for (int t = 0; t < kThreads; ++t) {
        std::thread([&, t] {
            for (int k = 0; k < kEach; ++k) ids[t * kEach + k] = makeRandomUuid(UuidCase::lower);
        }).join();
    }
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}
