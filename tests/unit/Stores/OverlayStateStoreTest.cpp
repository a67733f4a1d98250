/*
 * Covers the overlay's presentation value and the store that publishes it beside the name of the
 * app behind a prompt. setPrompt assigns the name before the presentation, and leaving the prompt
 * clears the name after the new presentation is out, so presentation subscribers see the order the
 * tests pin down. A real change of presentation prints one line with its source; an equal one
 * reaches neither the log nor the subscribers. The fixture records both observables in one list,
 * which makes their relative order checkable.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Services/OverlayStateStore.h"

using namespace pill;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(OverlayPresentation, EqualityAndLogText) {
    using P = OverlayPresentation;
    EXPECT_EQ(P(), P::hidden());
    EXPECT_EQ(P::processed("t1"), P::processed("t1"));
    EXPECT_NE(P::processed("t1"), P::processed("t2"));
    EXPECT_NE(P::processed("t1"), P::processed(std::nullopt));
    EXPECT_EQ(P::error(std::nullopt), P::error(std::nullopt));
    // The kind takes part in equality, not just the text: these two carry the same "x" and still
    // differ.
    EXPECT_NE(P::error("x"), P::processed("x"));
    EXPECT_NE(P::prompt(), P::recording());

    struct Case {
        P value;
        std::string text;
    };
    // A missing text prints as nil and an empty one as nothing, so error(nil) and error() stay
    // distinguishable in the log.
    const std::vector<Case> cases = {
        {P::hidden(), "hidden"},
        {P::prompt(), "prompt"},
        {P::recording(), "recording"},
        {P::processing(), "processing"},
        {P::processed("abc"), "processed(abc)"},
        {P::processed(std::nullopt), "processed(nil)"},
        {P::error("disk full"), "error(disk full)"},
        {P::error(std::nullopt), "error(nil)"},
        {P::error(""), "error()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value.logText(), c.text);
    }
    EXPECT_EQ(P::processed("t").transactionId(), "t");
    // A text is reachable only through the accessor of its own kind: a processed presentation has
    // a transaction id and no message.
    EXPECT_EQ(P::processed("t").message(), std::nullopt);
    EXPECT_EQ(P::error("m").message(), "m");
}

class OverlayStateStoreTest : public testing::Test {
protected:
    // The order of these members matters. They are initialised from top to bottom, so the store
    // and the list exist before the subscriptions use them, and destroyed in reverse, so the
    // tokens end their subscriptions before what the callbacks reach through this goes away.
    OverlayStateStore store;
    std::vector<std::string> events;
    Subscription presentationToken = store.presentation.subscribe([this](const OverlayPresentation& p) {
        events.push_back("presentation=" + p.logText() + " app=" + store.promptTriggeringApp.get().value_or("none"));
    });
    Subscription appToken = store.promptTriggeringApp.subscribe(
        [this](const std::optional<std::string>& app) { events.push_back("app=" + app.value_or("none")); });
};

TEST_F(OverlayStateStoreTest, StartsHiddenAndIgnoresAnEqualPresentation) {
    EXPECT_EQ(store.presentation.get(), OverlayPresentation::hidden());
    EXPECT_EQ(store.promptTriggeringApp.get(), std::nullopt);
    CaptureStdout();
    store.set(OverlayPresentation::hidden(), "test");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(events.empty());
}

TEST_F(OverlayStateStoreTest, LogsEachChangeOnStandardOutput) {
    CaptureStdout();
    store.set(OverlayPresentation::error("boom"), "bridge-app-state");
    store.set(OverlayPresentation::error(std::nullopt), "bridge-app-state");
    // Two errors without a message are equal, so this call prints nothing: four calls give three
    // lines.
    store.set(OverlayPresentation::error(std::nullopt), "bridge-app-state");
    store.set(OverlayPresentation::processed("tx-1"), "widget");
    EXPECT_EQ(GetCapturedStdout(),
              "[MacHelper] overlay presentation source=bridge-app-state next=error(boom)\n"
              "[MacHelper] overlay presentation source=bridge-app-state next=error(nil)\n"
              "[MacHelper] overlay presentation source=widget next=processed(tx-1)\n");
}

TEST_F(OverlayStateStoreTest, PromptNameChangesWithoutALogLineAndClearsAfterTheNextPresentation) {
    CaptureStdout();
    store.setPrompt("Zoom", "s");
    store.setPrompt("Teams", "s");  // prompt already showing: name changes, no presentation change
    store.setPrompt("Teams", "s");  // unchanged name is still assigned
    store.set(OverlayPresentation::recording(), "s");
    EXPECT_EQ(GetCapturedStdout(),
              "[MacHelper] overlay presentation source=s next=prompt\n"
              "[MacHelper] overlay presentation source=s next=recording\n");
    EXPECT_EQ(events, (std::vector<std::string>{
                          "app=Zoom",
                          "presentation=prompt app=Zoom",
                          "app=Teams",
                          "app=Teams",
                          // subscribers see the new presentation while the name is still set
                          "presentation=recording app=Teams",
                          "app=none",
                      }));
    EXPECT_EQ(store.promptTriggeringApp.get(), std::nullopt);
}

TEST_F(OverlayStateStoreTest, PromptWithoutAName) {
    CaptureStdout();
    // Assigning no name over no name still publishes app=none, because the observable passes on
    // equal values. Skipping equal values is the store's own check, and it applies to the
    // presentation only.
    store.setPrompt(std::nullopt, "s");
    GetCapturedStdout();
    EXPECT_EQ(store.presentation.get(), OverlayPresentation::prompt());
    EXPECT_EQ(store.promptTriggeringApp.get(), std::nullopt);
    EXPECT_EQ(events, (std::vector<std::string>{"app=none", "presentation=prompt app=none"}));
}
