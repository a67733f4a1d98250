// The capture-thread hand-over ring.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Services/Recording/CaptureInbox.h"

using namespace pill;

namespace {
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}
}  // namespace

TEST(CaptureInbox, HandsBuffersOverWholeAndInOrderAcrossTheRingsEnd) {
    CaptureInbox inbox(100);
    std::vector<std::vector<uint8_t>> seen;
    auto take = [&](std::span<const uint8_t> pcm) { seen.emplace_back(pcm.begin(), pcm.end()); };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        seen.clear();
        ASSERT_TRUE(inbox.push(bytes(30, static_cast<uint8_t>(round))));
        ASSERT_TRUE(inbox.push(bytes(7, 200)));
        ASSERT_TRUE(inbox.push({}));
        EXPECT_EQ(inbox.drain(take), 3u);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0], bytes(30, static_cast<uint8_t>(round)));
        EXPECT_EQ(seen[1], bytes(7, 200));
        EXPECT_TRUE(seen[2].empty());
    }
    EXPECT_EQ(inbox.dropped(), 0u);
}

TEST(CaptureInbox, ABufferWithoutRoomIsDroppedAndCounted) {
    CaptureInbox inbox(64);
    EXPECT_TRUE(inbox.push(bytes(40, 0)));
    EXPECT_FALSE(inbox.push(bytes(40, 0)));  // 4 + 40 more do not fit
    EXPECT_EQ(inbox.dropped(), 1u);
    EXPECT_EQ(inbox.drain([](std::span<const uint8_t>) {}), 1u);
    EXPECT_TRUE(inbox.push(bytes(40, 0))) << "room again once drained";
}

TEST(CaptureInbox, OneProducerAndOneConsumerLoseNothingThatFits) {
    CaptureInbox inbox(4096);
    constexpr int kBuffers = 20000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < kBuffers; ++i) {
            std::vector<uint8_t> b(4 + i % 60, static_cast<uint8_t>(i));
            b[0] = static_cast<uint8_t>(i);
            b[1] = static_cast<uint8_t>(i >> 8);
            while (!inbox.push(b)) std::this_thread::yield();
        }
        done = true;
    });
    int expected = 0;
    bool inOrder = true;
    auto take = [&](std::span<const uint8_t> pcm) {
        int got = pcm[0] | pcm[1] << 8;
        if (got != (expected & 0xFFFF) || pcm.size() != static_cast<size_t>(4 + expected % 60)) inOrder = false;
        ++expected;
    };
    while (!done) inbox.drain(take);
    inbox.drain(take);
    producer.join();
    EXPECT_EQ(expected, kBuffers);
    EXPECT_TRUE(inOrder);
}
