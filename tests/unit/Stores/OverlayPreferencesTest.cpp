/*
 * Exercises three preference stores that differ in when they look at the defaults: the
 * notification store loads at construction and changes through update, the shortcut store keeps
 * what it read at creation, and the disabled-apps store sees a changed default at its next query.
 * The first two read a dictionary field by field with a fallback and share one table of switch
 * forms. The disabled-apps store reports on standard output, so its tests capture that stream
 * around the calls that print.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "Services/DisabledAppsPreferencesStore.h"
#include "Services/OverlayNotificationPreferencesStore.h"
#include "Services/OverlayShortcutPreferencesStore.h"

using namespace pill;
using nlohmann::json;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Every accepted and rejected form of a switch in the notification and shortcut preferences.
struct SwitchCase {
    const char* name;
    json value;
    std::optional<bool> expected;  // nothing: the fallback stays
};

// The table is a function-local static, built on the first call, so the returned reference stays
// valid between calls and both switch tests run the same cases.
const std::vector<SwitchCase>& switchCases() {
    // Text is trimmed and compared without regard to case, and the trimming covers the no-break
    // space U+00A0 and the ideographic space U+3000 too. Only the words true and false count: "0"
    // and "1" as text are rejected, although the number 0 reads as false and any other number
    // here, 0.25 and -1 included, as true.
    static const std::vector<SwitchCase> cases = {
        {"true", json(true), true},
        {"false", json(false), false},
        {"number 0", json(0), false},
        {"number 5", json(5), true},
        {"number -1", json(-1), true},
        {"number 0.0", json(0.0), false},
        {"number 0.25", json(0.25), true},
        {"unsigned max", json(18446744073709551615ull), true},
        {"string false in capitals with blanks", json("  FALSE \n"), false},
        {"string True", json("True"), true},
        {"string with tab and unicode blanks", json("\t\u00a0true\u3000"), true},
        {"string yes", json("yes"), std::nullopt},
        {"string 0", json("0"), std::nullopt},
        {"string 1", json("1"), std::nullopt},
        {"empty string", json(""), std::nullopt},
        {"string with inner blank", json("fal se"), std::nullopt},
        {"null", json(nullptr), std::nullopt},
        {"array", json::array({true}), std::nullopt},
        {"object", json{{"v", true}}, std::nullopt},
    };
    return cases;
}

}  // namespace

TEST(OverlayNotificationPreferences, EachSwitchReadsEveryForm) {
    const char* fields[] = {"joinVideoConferencingAndStartTranscribing", "meetingIsBeingRecorded", "meetingIsSummarized"};
    // Running with both fallbacks tells a real reading from a kept fallback: "yes" must give true
    // once and false once, while "True" must give true both times.
    for (bool fallbackValue : {true, false}) {
        const OverlayNotificationPreferences fallback{fallbackValue, fallbackValue, fallbackValue};
        for (const char* field : fields) {
            for (const auto& c : switchCases()) {
                SCOPED_TRACE(std::string(field) + ": " + c.name + " fallback=" + (fallbackValue ? "true" : "false"));
                OverlayNotificationPreferences read = OverlayNotificationPreferences::fromDictionary(json{{field, c.value}}, fallback);
                // Starts as the fallback and has only the field under test replaced, so a reader
                // that let one key touch another switch would fail.
                OverlayNotificationPreferences expected = fallback;
                bool value = c.expected.value_or(fallbackValue);
                // The index ties each dictionary key to its member, so the order of fields must
                // match these three lines.
                if (std::string(field) == fields[0]) expected.joinVideoConferencingAndStartTranscribing = value;
                if (std::string(field) == fields[1]) expected.meetingIsBeingRecorded = value;
                if (std::string(field) == fields[2]) expected.meetingIsSummarized = value;
                EXPECT_EQ(read, expected);
            }
        }
    }
}

TEST(OverlayNotificationPreferencesStore, LoadsDefaultsAndMissingFieldsAsTrue) {
    struct Case {
        const char* name;
        std::optional<json> stored;
        OverlayNotificationPreferences expected;
    };
    // The fallback when loading is true for each switch. A false inside a string or an array does
    // not count, because the stored value as a whole must be a dictionary. Within one, "nope"
    // leaves meetingIsSummarized true while the 0 beside it is still read as false.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, {true, true, true}},
        {"a string instead of a dictionary", json("false"), {true, true, true}},
        {"an array", json::array({false, false, false}), {true, true, true}},
        {"one field false", json{{"meetingIsBeingRecorded", false}}, {true, false, true}},
        {"unreadable fields take defaults", json{{"meetingIsSummarized", "nope"}, {"meetingIsBeingRecorded", 0}},
         {true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryUserDefaults defaults;
        // An absent value leaves the key unset, which is a different case from a stored value of
        // the wrong shape.
        if (c.stored) defaults.set(OverlayNotificationPreferencesStore::key, *c.stored);
        OverlayNotificationPreferencesStore store(defaults);
        EXPECT_EQ(store.current(), c.expected);
    }
}

TEST(OverlayNotificationPreferencesStore, UpdateChangesOnlyReadableFieldsWritesAndFiresOnChange) {
    InMemoryUserDefaults defaults;
    OverlayNotificationPreferencesStore store(defaults);
    std::vector<OverlayNotificationPreferences> changes;
    store.onChange = [&](const OverlayNotificationPreferences& p) {
        // Called outside the lock: reading the store from here must not deadlock.
        EXPECT_EQ(store.current(), p);
        changes.push_back(p);
    };

    // The fallback for an update is the current value, not the defaults: once
    // meetingIsBeingRecorded is false, it stays false through the later payloads that do not name
    // it.
    auto result = store.update(json{{"meetingIsBeingRecorded", " FALSE "}});
    EXPECT_EQ(result, (OverlayNotificationPreferences{true, false, true}));
    // An unreadable value changes nothing, yet the call still counts as an update: it is one of
    // the six onChange calls checked further down.
    result = store.update(json{{"joinVideoConferencingAndStartTranscribing", "maybe"}});
    EXPECT_EQ(result, (OverlayNotificationPreferences{true, false, true}));
    result = store.update(json{{"meetingIsSummarized", 0}, {"unrelated", 1}});
    EXPECT_EQ(result, (OverlayNotificationPreferences{true, false, false}));
    result = store.update(json{{"meetingIsSummarized", 5}});
    EXPECT_EQ(result, (OverlayNotificationPreferences{true, false, true}));

    // An empty payload writes the value again and still fires.
    defaults.remove(OverlayNotificationPreferencesStore::key);
    // The stored value was removed just before, so finding it again proves that this call wrote
    // it, from the copy the store keeps in memory.
    result = store.update(json::object());
    EXPECT_EQ(result, (OverlayNotificationPreferences{true, false, true}));
    EXPECT_EQ(defaults.value(OverlayNotificationPreferencesStore::key),
              (json{{"joinVideoConferencingAndStartTranscribing", true},
                    {"meetingIsBeingRecorded", false},
                    {"meetingIsSummarized", true}}));
    // So does a payload that is not a dictionary.
    result = store.update(json("false"));
    EXPECT_EQ(result, (OverlayNotificationPreferences{true, false, true}));
    EXPECT_EQ(changes.size(), 6u);
    EXPECT_EQ(changes.back(), result);

    // A second store reads what the first wrote.
    OverlayNotificationPreferencesStore reloaded(defaults);
    EXPECT_EQ(reloaded.current(), store.current());
}

TEST(OverlayShortcutPreferences, LenientReading) {
    // Both fields differ from the built-in defaults (true, "Ctrl + S"), so a kept fallback cannot
    // be mistaken for a default.
    const OverlayShortcutPreferences fallback{false, "Fallback"};
    struct Case {
        const char* name;
        json dictionary;
        OverlayShortcutPreferences expected;
    };
    // A shortcut is trimmed at its ends only, and text that is empty after trimming counts as
    // unreadable, so blanks cannot erase a shortcut: "   \n" leaves "Fallback" in place.
    const std::vector<Case> cases = {
        {"empty", json::object(), fallback},
        {"shortcut blanks only", json{{"shortcut", "   \n"}}, fallback},
        {"shortcut trimmed", json{{"shortcut", "  Ctrl + R \t"}}, {false, "Ctrl + R"}},
        {"shortcut inner blanks kept", json{{"shortcut", "Alt +  X"}}, {false, "Alt +  X"}},
        {"shortcut number", json{{"shortcut", 5}}, fallback},
        {"shortcut null", json{{"shortcut", nullptr}}, fallback},
        {"enabled string true", json{{"enabled", " TRUE"}}, {true, "Fallback"}},
        {"enabled number", json{{"enabled", 2}}, {true, "Fallback"}},
        {"enabled junk", json{{"enabled", "on"}}, fallback},
        {"both", json{{"enabled", true}, {"shortcut", "F5"}}, {true, "F5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OverlayShortcutPreferences::fromDictionary(c.dictionary, fallback), c.expected);
    }
    for (const auto& c : switchCases()) {
        SCOPED_TRACE(std::string("enabled: ") + c.name);
        EXPECT_EQ(OverlayShortcutPreferences::fromDictionary(json{{"enabled", c.value}}, fallback).enabled,
                  c.expected.value_or(fallback.enabled));
    }
    EXPECT_EQ(OverlayShortcutPreferences{}.asDictionary(), (json{{"enabled", true}, {"shortcut", "Ctrl + S"}}));
}

TEST(OverlayShortcutPreferencesStore, ReadsOnceAtCreation) {
    struct Case {
        const char* name;
        std::optional<json> stored;
        OverlayShortcutPreferences expected;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, {true, "Ctrl + S"}},
        {"not a dictionary", json("Ctrl + X"), {true, "Ctrl + S"}},
        {"blank shortcut", json{{"shortcut", "  "}}, {true, "Ctrl + S"}},
        {"trimmed text, enabled as text", json{{"shortcut", " Cmd + K "}, {"enabled", "false"}}, {false, "Cmd + K"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryUserDefaults defaults;
        if (c.stored) defaults.set(OverlayShortcutPreferencesStore::key, *c.stored);
        OverlayShortcutPreferencesStore store(defaults);
        EXPECT_EQ(store.current(), c.expected);
        defaults.set(OverlayShortcutPreferencesStore::key, json{{"enabled", false}, {"shortcut", "Later"}});
        // The instance keeps the value from its construction, so the dictionary written behind its
        // back does not show here.
        EXPECT_EQ(store.current(), c.expected);  // seen only after a restart
    }
}

TEST(DisabledAppsPreferencesStore, DisableIsDisabledAndReset) {
    InMemoryUserDefaults defaults;
    DisabledAppsPreferencesStore store(defaults);
    EXPECT_FALSE(store.isDisabled("Zoom"));

    CaptureStdout();
    store.disable("Zoom");
    store.disable("Zoom");
    store.disable("");  // nothing, no line
    store.disable("Microsoft Teams");
    store.resetAll();
    store.disable("Slack");
    // The text is compared as a whole, which also fixes the order of the lines and shows that
    // disabling the same app again prints its line again.
    EXPECT_EQ(GetCapturedStdout(),
              "[MacHelper] disabled prompt overlay for app: Zoom\n"
              "[MacHelper] disabled prompt overlay for app: Zoom\n"
              "[MacHelper] disabled prompt overlay for app: Microsoft Teams\n"
              "[MacHelper] reset all disabled apps\n"
              "[MacHelper] disabled prompt overlay for app: Slack\n");
    EXPECT_EQ(defaults.value(DisabledAppsPreferencesStore::key), json::array({"Slack"}));
    EXPECT_TRUE(store.isDisabled("Slack"));
    EXPECT_FALSE(store.isDisabled("slack"));    // case-sensitive
    EXPECT_FALSE(store.isDisabled(" Slack"));   // untrimmed
    EXPECT_FALSE(store.isDisabled("Zoom"));     // reset removed it

    CaptureStdout();
    // Two disable calls for one app must leave a single entry. The first half cannot show this,
    // because resetAll wiped both Zoom calls before the stored value was looked at.
    store.resetAll();
    store.disable("Zoom");
    store.disable("Zoom");
    // Ends the capture and drops its text. googletest allows one open capture of standard output
    // at a time, so each must be closed before the next begins.
    GetCapturedStdout();
    EXPECT_EQ(defaults.value(DisabledAppsPreferencesStore::key), json::array({"Zoom"}));
}

TEST(DisabledAppsPreferencesStore, ReadsTheDefaultAfreshAndTreatsBadValuesAsEmpty) {
    InMemoryUserDefaults defaults;
    DisabledAppsPreferencesStore store(defaults);
    defaults.set(DisabledAppsPreferencesStore::key, json::array({"A", "", "B"}));
    EXPECT_TRUE(store.isDisabled("A"));     // written by someone else, seen at once
    EXPECT_FALSE(store.isDisabled(""));     // even with an empty string stored

    // One element that is not a string spoils the whole list: with ["A", 3] stored, even A does
    // not count as disabled.
    for (const json& bad : {json::array({"A", 3}), json("A"), json{{"A", true}}, json(nullptr)}) {
        SCOPED_TRACE(bad.dump());
        defaults.set(DisabledAppsPreferencesStore::key, bad);
        EXPECT_FALSE(store.isDisabled("A"));
    }
    defaults.set(DisabledAppsPreferencesStore::key, json::array({"A", 3}));
    CaptureStdout();
    // The new name is added to the list as it was read, and an unreadable list reads as empty, so
    // ["A", 3] is replaced by ["Zoom"] and A is gone.
    store.disable("Zoom");
    GetCapturedStdout();
    EXPECT_EQ(defaults.value(DisabledAppsPreferencesStore::key), json::array({"Zoom"}));
}
