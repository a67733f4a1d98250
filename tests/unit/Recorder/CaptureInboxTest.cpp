// The capture-thread hand-over ring.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Clock.h"
#include "Services/Recording/CaptureInbox.h"

using namespace pill;

namespace {
// These tests push byte buffers into small rings, take them back through callbacks, and compare
// content, order and arrival with what went in. Where times are checked, a manual clock sets them,
// so they can be compared exactly. The helper's bytes count up from a chosen start, wrapping at
// 256, so a lost or shifted byte shows. Taking runs until the ring reports nothing left, which
// also makes room for the next pushes.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}
// Hands every buffer waiting to `take`, oldest first; returns how many.
size_t drain(CaptureInbox& inbox, const CaptureInbox::Take& take) {
    size_t count = 0;
    while (inbox.takeOldest(take)) ++count;
    return count;
}
}  // namespace

TEST(CaptureInbox, HandsBuffersOverWholeAndInOrderWithTheirArrivalTimesAcrossTheRingsEnd) {
    ManualClock clock(5'000'000'000'000);  // beyond 32 bits, so that all 8 bytes of a time travel
    // With 20 bytes kept beside each buffer, a round fills 30 + 7 + 0 + 3 * 20 = 97 of the 120
    // bytes. The second round thus starts at 97, and its first buffer runs across the ring's end.
    CaptureInbox inbox(std::make_shared<CaptureArrivals>(clock), 120);
    std::vector<std::vector<uint8_t>> seen;
    std::vector<int64_t> seenMs;
    auto take = [&](std::span<const uint8_t> pcm, int64_t arrivalMs) {
        seen.emplace_back(pcm.begin(), pcm.end());
        seenMs.push_back(arrivalMs);
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        seen.clear();
        seenMs.clear();
        const int64_t ms = clock.uptimeMs();
        ASSERT_TRUE(inbox.push(bytes(30, static_cast<uint8_t>(round))));
        clock.advance(1);
        ASSERT_TRUE(inbox.push(bytes(7, 200)));
        clock.advance(99);
        // An empty buffer still counts as one: it is accepted and handed over with its own time.
        ASSERT_TRUE(inbox.push({}));
        EXPECT_EQ(drain(inbox, take), 3u);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0], bytes(30, static_cast<uint8_t>(round)));
        EXPECT_EQ(seen[1], bytes(7, 200));
        EXPECT_TRUE(seen[2].empty());
        EXPECT_EQ(seenMs, (std::vector<int64_t>{ms, ms + 1, ms + 100}));
    }
    EXPECT_EQ(inbox.dropped(), 0u);
}

TEST(CaptureInbox, ABufferWithoutRoomIsDroppedAndCounted) {
    CaptureInbox inbox(nullptr, 64);
    EXPECT_TRUE(inbox.push(bytes(40, 0)));
    EXPECT_FALSE(inbox.push(bytes(40, 0)));  // 20 + 40 more do not fit
    EXPECT_EQ(inbox.dropped(), 1u);
    // Only one buffer comes out, so the refused push left nothing behind in the ring.
    EXPECT_EQ(drain(inbox, [](std::span<const uint8_t>, int64_t) {}), 1u);
    EXPECT_TRUE(inbox.push(bytes(40, 0))) << "room again once drained";
}

TEST(CaptureInbox, OneProducerAndOneConsumerLoseNothingThatFits) {
    ManualClock clock(0);
    CaptureInbox inbox(std::make_shared<CaptureArrivals>(clock), 4096);
    constexpr int kBuffers = 20000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < kBuffers; ++i) {
            // Sizes run from 4 to 63 bytes, so the two number bytes always have room. Buffer 300
            // is 4 bytes long and starts with 44, 1, since 300 = 1 * 256 + 44.
            std::vector<uint8_t> b(4 + i % 60, static_cast<uint8_t>(i));
            b[0] = static_cast<uint8_t>(i);
            b[1] = static_cast<uint8_t>(i >> 8);
            while (!inbox.push(b)) std::this_thread::yield();
            clock.advance(1);  // buffer i arrived at i ms
        }
        done = true;
    });
    int expected = 0;
    bool inOrder = true;
    auto take = [&](std::span<const uint8_t> pcm, int64_t arrivalMs) {
        if (arrivalMs != expected) inOrder = false;
        int got = pcm[0] | pcm[1] << 8;
        if (got != (expected & 0xFFFF) || pcm.size() != static_cast<size_t>(4 + expected % 60)) inOrder = false;
        ++expected;
    };
    while (!done) drain(inbox, take);
    // The last buffers may arrive after a drain found the ring empty but before done was read as
    // true; they are collected here.
    drain(inbox, take);
    producer.join();
    EXPECT_EQ(expected, kBuffers);
    EXPECT_TRUE(inOrder);
}

TEST(CaptureInbox, InboxesSharingArrivalsTellWhichBufferCameFirst) {
    auto arrivals = std::make_shared<CaptureArrivals>();
    CaptureInbox mic(arrivals, 256);
    CaptureInbox system(arrivals, 256);
    EXPECT_FALSE(mic.oldestArrival().has_value());
    ASSERT_TRUE(system.push(bytes(8, 1)));
    ASSERT_TRUE(mic.push(bytes(8, 2)));
    ASSERT_TRUE(mic.push(bytes(8, 3)));
    ASSERT_TRUE(system.push(bytes(8, 4)));
    // Taking whichever inbox holds the older buffer gives the order of arrival across both.
    std::vector<uint8_t> firsts;
    auto take = [&](std::span<const uint8_t> pcm, int64_t) { firsts.push_back(pcm[0]); };
    for (;;) {
        auto m = mic.oldestArrival();
        auto s = system.oldestArrival();
        if (!m && !s) break;
        // An empty inbox has no number to compare, so the other is taken. Here system gives 1, mic
        // gives 2 and 3, then system alone is left with 4.
        if (s && (!m || *s < *m)) ASSERT_TRUE(system.takeOldest(take));
        else ASSERT_TRUE(mic.takeOldest(take));
    }
    EXPECT_EQ(firsts, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(mic.takeOldest(take));
    // A dropped buffer still uses up its arrival number; the order stays right.
    CaptureInbox tiny(arrivals, 64);
    ASSERT_TRUE(tiny.push(bytes(40, 5)));
    EXPECT_FALSE(tiny.push(bytes(40, 6)));
    ASSERT_TRUE(mic.push(bytes(8, 7)));
    EXPECT_LT(*tiny.oldestArrival(), *mic.oldestArrival());
    // If tiny's stored buffer has number n, the dropped one used n + 1 and mic's got n + 2.
    EXPECT_EQ(*mic.oldestArrival() - *tiny.oldestArrival(), 2u);
}
