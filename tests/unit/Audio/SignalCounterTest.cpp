#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Services/Audio/SignalCounter.h"

using namespace pill;

TEST(SignalCounterTest, CountsBuffersConversionsAndTheFirstSignal) {
    SignalCounter counter;
    const std::vector<int16_t> silence(640, 0);
    std::vector<int16_t> voice(640, 0);
    voice[639] = 12;
    counter.count(true, silence);
    counter.count(false, {});
    EXPECT_EQ(counter.snapshot().buffers, 2u);
    EXPECT_FALSE(counter.snapshot().signal);
    EXPECT_EQ(counter.converted(), 1u);
    counter.count(true, voice);
    counter.count(true, silence);  // a later silent buffer keeps the signal
    EXPECT_EQ(counter.snapshot().buffers, 4u);
    EXPECT_TRUE(counter.snapshot().signal);
    EXPECT_EQ(counter.converted(), 3u);
}

// The probe gives up on a mode after eight buffers without signal. A reader racing the capture thread must
// never see the eighth buffer counted while its signal is not yet: the eighth here is the first with voice.
TEST(SignalCounterTest, AReaderNeverSeesABufferCountedWithoutItsSignal) {
    const std::vector<int16_t> silence(640, 0);
    std::vector<int16_t> voice(640, 0);
    voice[639] = 1000;  // found only at the end of the scan
    constexpr int trials = 300;
    int torn = 0;
    for (int trial = 0; trial < trials; ++trial) {
        auto counter = std::make_unique<SignalCounter>();
        for (int i = 0; i < 7; ++i) counter->count(true, silence);
        std::atomic<bool> go{false};
        std::thread writer([&] {
            while (!go.load(std::memory_order_acquire)) {
            }
            counter->count(true, voice);
        });
        go.store(true, std::memory_order_release);
        for (;;) {
            const auto s = counter->snapshot();
            if (s.buffers >= 8) {
                if (!s.signal) ++torn;
                break;
            }
        }
        writer.join();
    }
    EXPECT_EQ(torn, 0) << "of " << trials << " trials";
}
