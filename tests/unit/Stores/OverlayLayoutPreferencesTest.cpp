/*
 * Pins down how the overlay's layout is read, kept and bounded. A dictionary is read field by
 * field against a fallback, so an unreadable entry costs only its own field. The store applies
 * that reading to the stored value at construction; after that, each real change assigns current,
 * writes the whole dictionary and calls onChange, in that order. Clamping is tested apart from the
 * store, as a calculation on a point and two rectangles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Services/OverlayGeometry.h"
#include "Services/OverlayLayoutPreferencesStore.h"

using namespace pill;
using nlohmann::json;

namespace {

// nlohmann::json keeps NaN and infinity as numbers in memory, so a reader that checked only the
// type of an entry would let them through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

OverlayLayoutPreferences prefs(bool custom, double left, double top, OverlayOrientation o) {
    return OverlayLayoutPreferences{custom, left, top, o};
}

// Counts the writes of a store while keeping the values in memory.
class CountingDefaults final : public UserDefaults {
public:
    std::optional<json> value(const std::string& key) const override { return inner.value(key); }
    void set(const std::string& key, const json& value) override {
        ++writes;
        inner.set(key, value);
    }
    void remove(const std::string& key) override { inner.remove(key); }
    // Public so that a test can seed a stored value past the counter: setting it on inner directly
    // leaves writes at 0.
    InMemoryUserDefaults inner;
    int writes = 0;
};

}  // namespace

TEST(OverlayOrientation, RawValuesAndToggle) {
    EXPECT_EQ(rawValue(OverlayOrientation::horizontal), "horizontal");
    EXPECT_EQ(rawValue(OverlayOrientation::vertical), "vertical");
    EXPECT_EQ(toggled(OverlayOrientation::horizontal), OverlayOrientation::vertical);
    EXPECT_EQ(toggled(OverlayOrientation::vertical), OverlayOrientation::horizontal);
    EXPECT_EQ(overlayOrientationFromRawValue("vertical"), OverlayOrientation::vertical);
    // This lookup is exact, unlike the orientation entry of a dictionary, where any letter case is
    // read.
    EXPECT_EQ(overlayOrientationFromRawValue("Vertical"), std::nullopt);
}

TEST(OverlayLayoutPreferences, EqualityTreatsNaNAsUnequal) {
    EXPECT_EQ(OverlayLayoutPreferences{}, prefs(false, 0, 0, OverlayOrientation::horizontal));
    OverlayLayoutPreferences withNaN = prefs(true, kNaN, 0, OverlayOrientation::horizontal);
    // As with plain doubles, a NaN makes a layout unequal even to itself, so an expected layout
    // that contained one could never match.
    EXPECT_NE(withNaN, withNaN);
    EXPECT_NE(prefs(true, 1, 2, OverlayOrientation::horizontal), prefs(true, 1, 2, OverlayOrientation::vertical));
}

TEST(OverlayLayoutPreferences, LenientReadingFieldByField) {
    // Each field differs from the default layout (false, 0, 0, horizontal), so a reader that fell
    // back on the defaults instead of this argument would fail the cases below.
    const OverlayLayoutPreferences fallback = prefs(true, 11, 22, OverlayOrientation::vertical);
    struct Case {
        const char* name;
        json dictionary;
        OverlayLayoutPreferences expected;
    };
    using O = OverlayOrientation;
    // A coordinate is looked up under its new key first, and the legacy key counts only when that
    // gives no finite number: left "x" with leftX 5 reads 5, while left 1 with leftX 2 reads 1. If
    // both fail, the fallback stays. The largest unsigned value has no exact double; the entry and
    // the expected literal both round to 2^64 and so compare equal.
    const std::vector<Case> cases = {
        {"empty keeps fallback", json::object(), fallback},
        {"not an object", json("text"), fallback},
        {"full", json{{"hasCustomPosition", false}, {"left", 1.5}, {"top", -2}, {"orientation", "horizontal"}},
         prefs(false, 1.5, -2, O::horizontal)},
        // switches: a boolean or any number; no strings in the layout
        {"switch number 2", json{{"hasCustomPosition", 2}}, prefs(true, 11, 22, O::vertical)},
        {"switch number 0", json{{"hasCustomPosition", 0}}, prefs(false, 11, 22, O::vertical)},
        {"switch number 0.0", json{{"hasCustomPosition", 0.0}}, prefs(false, 11, 22, O::vertical)},
        {"switch number -0.5", json{{"hasCustomPosition", -0.5}}, prefs(true, 11, 22, O::vertical)},
        {"switch string rejected", json{{"hasCustomPosition", "false"}}, fallback},
        {"switch null rejected", json{{"hasCustomPosition", nullptr}}, fallback},
        {"switch array rejected", json{{"hasCustomPosition", json::array({false})}}, fallback},
        // orientation: either word in any letter case, nothing else
        {"VERTICAL", json{{"orientation", "VERTICAL"}}, prefs(true, 11, 22, O::vertical)},
        {"HoRiZoNtAl", json{{"orientation", "HoRiZoNtAl"}}, prefs(true, 11, 22, O::horizontal)},
        {"orientation with blanks rejected", json{{"orientation", " horizontal"}}, fallback},
        {"orientation other word", json{{"orientation", "diagonal"}}, fallback},
        {"orientation number", json{{"orientation", 1}}, fallback},
        {"orientation bool", json{{"orientation", true}}, fallback},
        // coordinates: any finite number; legacy keys when the new ones are missing or unreadable
        {"integer coordinates", json{{"left", 120}, {"top", 80}}, prefs(true, 120, 80, O::vertical)},
        {"big unsigned", json{{"left", 18446744073709551615ull}}, prefs(true, 18446744073709551615.0, 22, O::vertical)},
        {"string coordinate", json{{"left", "120"}}, fallback},
        {"bool coordinate", json{{"top", true}}, fallback},
        {"null coordinate", json{{"top", nullptr}}, fallback},
        {"NaN coordinate", json{{"left", kNaN}}, fallback},
        {"infinite coordinate", json{{"top", -kInf}}, fallback},
        {"legacy only", json{{"leftX", 120}, {"topY", 80}}, prefs(true, 120, 80, O::vertical)},
        {"new beats legacy", json{{"left", 1}, {"leftX", 2}, {"top", 3}, {"topY", 4}}, prefs(true, 1, 3, O::vertical)},
        {"unreadable new falls to legacy", json{{"left", "x"}, {"leftX", 5}, {"top", kNaN}, {"topY", 6}},
         prefs(true, 5, 6, O::vertical)},
        {"both unreadable", json{{"left", "x"}, {"leftX", "y"}}, fallback},
        {"legacy NaN", json{{"leftX", kNaN}}, fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OverlayLayoutPreferences::fromDictionary(c.dictionary, fallback), c.expected);
    }
}

TEST(OverlayLayoutPreferences, DictionaryForm) {
    EXPECT_EQ(prefs(true, 1.5, -3, OverlayOrientation::vertical).asDictionary(),
              (json{{"hasCustomPosition", true}, {"left", 1.5}, {"top", -3.0}, {"orientation", "vertical"}}));
    // The values must come back exactly, since the comparison has no tolerance. The fallback
    // differs from p in all four fields, so a field lost on the way cannot be hidden by it.
    const OverlayLayoutPreferences p = prefs(true, 0.1, 1e300, OverlayOrientation::vertical);
    EXPECT_EQ(OverlayLayoutPreferences::fromDictionary(p.asDictionary(), OverlayLayoutPreferences{}), p);
}

TEST(OverlayLayoutPreferencesStore, LoadsDefaultsWhenNothingUsableIsStored) {
    // The first three are not dictionaries and the last has no fields; both kinds end in the
    // default layout, which is the store's fallback when loading.
    for (const json& stored : {json("text"), json::array({1}), json(3), json::object()}) {
        SCOPED_TRACE(stored.dump());
        InMemoryUserDefaults defaults;
        defaults.set(OverlayLayoutPreferencesStore::key, stored);
        OverlayLayoutPreferencesStore store(defaults);
        EXPECT_EQ(store.current.get(), OverlayLayoutPreferences{});
    }
    InMemoryUserDefaults empty;
    EXPECT_EQ(OverlayLayoutPreferencesStore(empty).current.get(), OverlayLayoutPreferences{});
}

TEST(OverlayLayoutPreferencesStore, LegacyKeysAreReadThenDroppedByTheNextWrite) {
    CountingDefaults defaults;
    defaults.inner.set(OverlayLayoutPreferencesStore::key, json{{"leftX", 120}, {"topY", 80}, {"orientation", "VERTICAL"}});
    OverlayLayoutPreferencesStore store(defaults);
    // The stored dictionary has no hasCustomPosition, so the flag stays at its default: legacy
    // coordinates alone do not mark the position as custom.
    EXPECT_EQ(store.current.get(), prefs(false, 120, 80, OverlayOrientation::vertical));

    // Moving the overlay turns the custom flag on. The write replaces the whole dictionary, so
    // leftX and topY vanish and VERTICAL becomes the raw value vertical.
    store.updatePosition(130, 90);
    EXPECT_EQ(defaults.value(OverlayLayoutPreferencesStore::key),
              (json{{"hasCustomPosition", true}, {"left", 130.0}, {"top", 90.0}, {"orientation", "vertical"}}));
}

TEST(OverlayLayoutPreferencesStore, AppliesOnlyChangesAndTellsObserversThenOnChange) {
    CountingDefaults defaults;
    OverlayLayoutPreferencesStore store(defaults);
    std::vector<std::string> log;
    // Both callbacks note the write count at the moment they run, which turns the order of
    // assigning, writing and onChange into text that can be compared.
    Subscription token = store.current.subscribe([&](const OverlayLayoutPreferences& p) {
        log.push_back("observer " + std::string(rawValue(p.orientation)) + " writes=" + std::to_string(defaults.writes));
    });
    store.onChange = [&](const OverlayLayoutPreferences& p) {
        log.push_back("onChange " + std::to_string(p.left) + " writes=" + std::to_string(defaults.writes));
    };

    store.updatePosition(10, 20);
    EXPECT_EQ(defaults.writes, 1);
    store.updatePosition(10, 20);  // same coordinates, already custom: nothing written
    EXPECT_EQ(defaults.writes, 1);
    store.updateOrientation(OverlayOrientation::horizontal);  // unchanged
    EXPECT_EQ(defaults.writes, 1);

    // Two toggles end where they began, but each is a change of its own, so writes goes from 1 to
    // 3.
    store.toggleOrientation();
    store.toggleOrientation();
    EXPECT_EQ(defaults.writes, 3);
    EXPECT_EQ(store.current.get(), prefs(true, 10, 20, OverlayOrientation::horizontal));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "observer horizontal writes=0",  // assigned before the write
                       "onChange 10.000000 writes=1",   // called after it
                       "observer vertical writes=1",
                       "onChange 10.000000 writes=2",
                       "observer horizontal writes=2",
                       "onChange 10.000000 writes=3",
                   }));

    // A new store over the same defaults reads what was written.
    OverlayLayoutPreferencesStore again(defaults);
    EXPECT_EQ(again.current.get(), store.current.get());
}

TEST(OverlayLayoutPreferencesStore, NonFiniteCoordinatesDoNotSurviveAReload) {
    InMemoryUserDefaults defaults;
    defaults.set(OverlayLayoutPreferencesStore::key,
                 json{{"hasCustomPosition", true}, {"left", kNaN}, {"top", kInf}, {"leftX", 7}});
    OverlayLayoutPreferencesStore store(defaults);
    // The NaN in left gives way to leftX, 7. The infinite top has no legacy entry and falls to the
    // default 0, while the readable flag stays true.
    EXPECT_EQ(store.current.get(), prefs(true, 7, 0, OverlayOrientation::horizontal));
}

TEST(OverlayGeometry, ClampOrigin) {
    struct Case {
        const char* name;
        Point proposed;
        // The content's rectangle relative to the origin being clamped, not to the screen: its
        // offset shifts the bounds, so the origin itself may lie outside the frame.
        Rect content;
        Rect frame;
        Point expected;
    };
    // On each axis the lower bound is the frame's start minus the content's offset, and the upper
    // bound is the frame's end minus the content's far edge. In the first case x has 0 - 10 = -10
    // and 800 - 210 = 590, so -50 becomes -10; y has an upper bound of 600 - 70 = 530, so 700
    // becomes 530. When the content is larger than the frame the bounds cross and the lower one
    // wins: 80 against 300 - 320 = -20 gives 80 from either side.
    const std::vector<Case> cases = {
        {"both axes clamped", {-50, 700}, {10, 10, 200, 60}, {0, 0, 800, 600}, {-10, 530}},
        {"inside unchanged", {100, 100}, {10, 10, 200, 60}, {0, 0, 800, 600}, {100, 100}},
        {"exactly at the bounds", {-10, 530}, {10, 10, 200, 60}, {0, 0, 800, 600}, {-10, 530}},
        {"upper x", {900, 0}, {0, 0, 200, 60}, {0, 0, 800, 600}, {600, 0}},
        {"frame with an offset", {0, 0}, {0, 0, 100, 100}, {1440, 25, 1920, 1055}, {1440, 25}},
        {"wider than frame", {5000, 0}, {20, 0, 300, 50}, {100, 0, 200, 600}, {80, 0}},
        {"wider than frame, other side", {-5000, 0}, {20, 0, 300, 50}, {100, 0, 200, 600}, {80, 0}},
        {"taller than frame: bottom on bottom", {0, 999}, {0, 5, 50, 700}, {0, 40, 800, 600}, {0, 35}},
        {"negative content width normalised", {-100, 0}, {210, 0, -200, 60}, {0, 0, 800, 600}, {-10, 0}},
        {"negative frame height normalised", {0, -100}, {0, 0, 10, 10}, {0, 600, 800, -600}, {0, 0}},
        {"equal sizes", {30, 30}, {0, 0, 800, 600}, {0, 0, 800, 600}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OverlayGeometry::clampOrigin(c.proposed, c.content, c.frame), c.expected);
    }
    // A bound that cannot be compared gives the lower bound.
    Point p = OverlayGeometry::clampOrigin({5, 5}, {0, 0, kNaN, 10}, {0, 0, 800, 600});
    // Only the axis with the NaN is affected: x moves from 5 to its lower bound 0, while y stays
    // at 5, between 0 and 590.
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 5);
}
