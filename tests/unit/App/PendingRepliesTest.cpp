// Requests taken in and not answered yet: each is answered once, by its handler or by the closing answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PendingReplies.h"

using namespace pill;

namespace {
struct Answers {
    std::vector<std::string> codes;
    PendingReplies::Reply reply() {
        return [this](const BridgeRequestReply& r) { codes.push_back(r.isOk() ? "ok" : r.code()); };
    }
};
}  // namespace

TEST(PendingReplies, EveryRequestIsAnsweredOnceByItsHandlerOrAtClose) {
    auto pending = PendingReplies::create();
    Answers answered, waiting, late;
    auto handled = pending->hold(answered.reply());
    auto unanswered = pending->hold(waiting.reply());
    handled(BridgeRequestReply::ok());
    handled(BridgeRequestReply::ok());  // a second answer goes nowhere
    EXPECT_EQ(answered.codes, std::vector<std::string>{"ok"});

    pending->close(BridgeRequestReply::error("HELPER_SHUTTING_DOWN", "helper is shutting down"));
    EXPECT_EQ(waiting.codes, std::vector<std::string>{"HELPER_SHUTTING_DOWN"});
    unanswered(BridgeRequestReply::ok());  // its handler answers after all: already answered
    EXPECT_EQ(waiting.codes.size(), 1u);

    // Taken in after the close: answered at once, and its handler's answer goes nowhere.
    auto after = pending->hold(late.reply());
    EXPECT_EQ(late.codes, std::vector<std::string>{"HELPER_SHUTTING_DOWN"});
    after(BridgeRequestReply::ok());
    EXPECT_EQ(late.codes.size(), 1u);
    EXPECT_EQ(answered.codes.size(), 1u);
}
