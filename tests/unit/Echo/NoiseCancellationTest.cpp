/*
 * Pins down the noise cancellation setting: the values tied to each case, its stored text, and how
 * it is read from and written to the user defaults. Reading accepts exact raw values only and
 * otherwise yields no noise cancellation, so a damaged setting cannot switch suppression on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Platform/UserDefaults.h"
#include "Services/Recording/NoiseCancellation.h"

using namespace pill;

TEST(NoiseCancellation, CasesAndTheirValues) {
    struct Row {
        NoiseCancellation::Case c;
        std::string raw;
        bool removesNoise;
        float speechFloor;
        NoiseCancellation::DbRange limits;
    };
    // The rows must stand in the order of allCases(), because the loop below compares them by
    // position.
    const Row rows[] = {
        {NoiseCancellation::noNoiseCancellation, "none", false, 0.00316f, {-70.0f, -35.0f}},
        {NoiseCancellation::mediumNoiseCancellation, "medium", true, 0.00316f, {-70.0f, -35.0f}},
        {NoiseCancellation::aggressiveNoiseCancellation, "high", true, 0.01f, {-40.0f, -40.0f}},
    };
    std::size_t index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        const NoiseCancellation level(row.c);
        EXPECT_EQ(NoiseCancellation::allCases()[index++], row.c);
        EXPECT_EQ(level.rawValue(), row.raw);
        EXPECT_EQ(NoiseCancellation::fromRawValue(row.raw), level);
        EXPECT_EQ(level.removesNoise(), row.removesNoise);
        EXPECT_EQ(level.speechFloorRms(), row.speechFloor);
        EXPECT_EQ(level.micThresholdLimitsDb(), row.limits);
        // The hash is that of the raw text, so it does not depend on the order of the cases.
        EXPECT_EQ(std::hash<NoiseCancellation>{}(level), std::hash<std::string_view>{}(row.raw));
    }
    // Case and surrounding spaces count; nothing is trimmed or folded before the comparison.
    EXPECT_FALSE(NoiseCancellation::fromRawValue("High"));
    EXPECT_FALSE(NoiseCancellation::fromRawValue(" none"));
    EXPECT_FALSE(NoiseCancellation::fromRawValue(""));
}

TEST(NoiseCancellation, SavedSetting) {
    struct Case {
        std::string name;
        std::optional<nlohmann::json> stored;
        NoiseCancellation expected;
    };
    // The number and the bool show that a value of another JSON type is not converted and does not
    // throw; it reads like a missing one.
    const Case cases[] = {
        {"missing", std::nullopt, NoiseCancellation::noNoiseCancellation},
        {"other capitalisation", "High", NoiseCancellation::noNoiseCancellation},
        {"a number", 2, NoiseCancellation::noNoiseCancellation},
        {"a bool", true, NoiseCancellation::noNoiseCancellation},
        {"unknown", "loud", NoiseCancellation::noNoiseCancellation},
        {"high", "high", NoiseCancellation::aggressiveNoiseCancellation},
        {"medium", "medium", NoiseCancellation::mediumNoiseCancellation},
        {"none", "none", NoiseCancellation::noNoiseCancellation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryUserDefaults defaults;
        // The missing case leaves the key unset, which differs from storing a JSON null.
        if (c.stored) defaults.set("recording.noiseSuppression", *c.stored);
        EXPECT_EQ(NoiseCancellation::saved(defaults), c.expected);
    }
}

TEST(NoiseCancellation, SaveThenRead) {
    InMemoryUserDefaults defaults;
    NoiseCancellation::save(NoiseCancellation::mediumNoiseCancellation, defaults);
    // Reading the key directly fixes the stored form; a round trip alone would also pass with
    // another key or encoding.
    EXPECT_EQ(defaults.value("recording.noiseSuppression"), nlohmann::json("medium"));
    EXPECT_EQ(NoiseCancellation::saved(defaults), NoiseCancellation::mediumNoiseCancellation);
}
