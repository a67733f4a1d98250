/*
 * Pins how fields of a JSON request become typed values, and which strings may name a single path
 * component. The field readers take a payload and a key and give nullopt for a missing or
 * unsuitable field, so a handler can tell "absent" from a real false, zero or empty string. The
 * tests share no state, and the table-driven ones trace their input so that a failure names the
 * row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Services/RequestPayload.h"

using namespace pill;
using nlohmann::json;

TEST(RequestPayload, FieldKinds) {
    json p = {{"s", "abc"}, {"e", ""}, {"t", true}, {"f", false}, {"one", 1}, {"zero", 0.0},
              {"two", 2},   {"half", 0.5}, {"str", "true"}, {"n", 12.75}, {"null", nullptr}};
    EXPECT_EQ(RequestPayload::string(p, "s"), "abc");
    EXPECT_EQ(RequestPayload::string(p, "e"), "");
    EXPECT_EQ(RequestPayload::nonEmptyString(p, "e"), std::nullopt);
    EXPECT_EQ(RequestPayload::nonEmptyString(p, "t"), std::nullopt);
    EXPECT_EQ(RequestPayload::nonEmptyString(p, "missing"), std::nullopt);

    struct Case { const char* key; std::optional<bool> expected; };
    for (auto c : {Case{"t", true}, Case{"f", false}, Case{"one", true}, Case{"zero", false}, Case{"two", std::nullopt},
                   Case{"half", std::nullopt}, Case{"str", std::nullopt}, Case{"null", std::nullopt},
                   Case{"missing", std::nullopt}}) {
        SCOPED_TRACE(c.key);
        // A number counts as a boolean only when it equals 0 or 1: 0.0 gives false, while 2 and
        // 0.5 give nullopt. The text "true" is not parsed.
        EXPECT_EQ(RequestPayload::boolean(p, c.key), c.expected);
    }
    EXPECT_EQ(RequestPayload::number(p, "n"), 12.75);
    // The conversion also runs the other way: a JSON true reads as 1.0.
    EXPECT_EQ(RequestPayload::number(p, "t"), 1.0);
    EXPECT_EQ(RequestPayload::number(p, "str"), std::nullopt);
    EXPECT_EQ(RequestPayload::string(json::array(), "s"), std::nullopt);
}

TEST(RequestPayload, EpochMillisecondsTruncatesAndRejectsWhatDoesNotFit) {
    EXPECT_EQ(RequestPayload::epochMilliseconds(1700000000123.9), 1700000000123);
    // Truncation goes toward zero, so -5.7 becomes -5 where rounding down would give -6.
    EXPECT_EQ(RequestPayload::epochMilliseconds(-5.7), -5);
    EXPECT_EQ(RequestPayload::epochMilliseconds(std::nan("")), std::nullopt);
    EXPECT_EQ(RequestPayload::epochMilliseconds(std::numeric_limits<double>::infinity()), std::nullopt);
    // The largest int64_t is about 9.22e18. Converting a double beyond it is undefined behaviour
    // in C++, so the range must be checked before the cast.
    EXPECT_EQ(RequestPayload::epochMilliseconds(9.3e18), std::nullopt);
    EXPECT_EQ(RequestPayload::epochMilliseconds(-9.3e18), std::nullopt);
    // This is exactly -2^63, the smallest int64_t, so the lower bound is inclusive.
    EXPECT_TRUE(RequestPayload::epochMilliseconds(-9223372036854775808.0).has_value());
}

TEST(RequestPayload, SafePathComponents) {
    struct Case { std::string name; bool safe; };
    // The explicit length 3 keeps the embedded NUL; built from the literal alone, the name would
    // be just "a". Only one and two dots are special, so "..." passes, and 255 bytes is the
    // longest name accepted.
    for (const auto& c : {Case{"abc-123", true}, Case{"", false}, Case{".", false}, Case{"..", false},
                          Case{"../x", false}, Case{"a/b", false}, Case{std::string("a\0b", 3), false},
                          Case{"...", true}, Case{std::string(255, 'x'), true}, Case{std::string(256, 'x'), false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RequestPayload::isSafePathComponent(c.name), c.safe);
    }
}

TEST(RequestPayload, ControlCharactersMakeAnUnsafeSessionId) {
    struct Case { std::string name; bool safe; };
    // In UTF-8 the control characters U+0080 to U+009F are C2 80 to C2 9F. The no-break space C2
    // A0 shares their lead byte and is accepted, so the second byte has to decide.
    for (const auto& c : {Case{"a\nb", false}, Case{"a\rb", false}, Case{"\tx", false}, Case{"x\x1f", false},
                          Case{"x\x7f", false}, Case{"x\xc2\x85", false}, Case{"x\xc2\x9f", false},
                          Case{"caf\xc3\xa9", true}, Case{"x\xc2\xa0y", true}, Case{"a b~c", true}}) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(RequestPayload::isSafePathComponent(c.name), c.safe);
    }
}
