/*
 * Checks the subscription contract of Observable: a set stores the value first and then calls the
 * subscribers in the order they subscribed, even when the new value equals the old one. The
 * Subscription returned by subscribe owns the registration, so moving it hands the registration
 * on, and destroying or cancelling it ends the calls. Callbacks may cancel, subscribe or cancel
 * themselves while a publication is running.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Observable.h"

using namespace pill;

TEST(Observable, PublishesEveryAssignmentUntilTheTokenGoes) {
    Observable<int> value(1);
    EXPECT_EQ(value.get(), 1);
    std::vector<int> seen;
    {
        Subscription token = value.subscribe([&](const int& v) { seen.push_back(v); });
        value.set(2);
        value.set(2);  // an equal value is still an assignment
        // The registration follows the move: 3 still arrives once and the count stays 1. Leaving
        // the block destroys the new owner, so 4 is stored but not seen.
        Subscription moved = std::move(token);
        value.set(3);
        EXPECT_EQ(value.subscriberCount(), 1u);
    }
    value.set(4);
    EXPECT_EQ(seen, (std::vector<int>{2, 2, 3}));
    EXPECT_EQ(value.get(), 4);
    EXPECT_EQ(value.subscriberCount(), 0u);
}

TEST(Observable, SubscribersSeeTheStoredValueInOrder) {
    Observable<std::string> value;
    std::vector<std::string> log;
    Subscription a = value.subscribe([&](const std::string& v) { log.push_back("a:" + v + "/" + value.get()); });
    Subscription b = value.subscribe([&](const std::string& v) { log.push_back("b:" + v); });
    value.set("x");
    EXPECT_EQ(log, (std::vector<std::string>{"a:x/x", "b:x"}));
}

TEST(Observable, CallbacksMayCancelAndSubscribe) {
    Observable<int> value;
    std::vector<std::string> log;
    Subscription second;
    Subscription late;
    Subscription first = value.subscribe([&](const int& v) {
        log.push_back("first" + std::to_string(v));
        second.cancel();  // not called in this publication any more
        // A subscriber added during a publication waits for the next one: set(1) logs only first1,
        // set(2) logs first2 and late2. The check keeps the second call from subscribing again.
        if (!late) late = value.subscribe([&](const int& w) { log.push_back("late" + std::to_string(w)); });
    });
    second = value.subscribe([&](const int& v) { log.push_back("second" + std::to_string(v)); });
    value.set(1);
    value.set(2);
    EXPECT_EQ(log, (std::vector<std::string>{"first1", "first2", "late2"}));

    Subscription self;
    int calls = 0;
    self = value.subscribe([&](const int&) {
        ++calls;
        self.cancel();
    });
    value.set(3);
    value.set(4);
    EXPECT_EQ(calls, 1);
}

TEST(Observable, TokenMayOutliveTheObservable) {
    Subscription token;
    {
        auto value = std::make_unique<Observable<int>>(0);
        token = value->subscribe([](const int&) {});
    }
    token.cancel();  // nothing to unsubscribe from; must not touch freed memory
    EXPECT_FALSE(token);
}
