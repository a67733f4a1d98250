#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Services/Recording/FrameReframer.h"

using namespace pill;

namespace {

// Runs blocks of the given lengths through the re-framer with a frame function that negates each frame
// and checks that frames arrive whole and in order.
std::vector<float> run(FrameReframer& reframer, const std::vector<std::size_t>& lengths, std::size_t total) {
    std::vector<float> out;
    float next = 1.0f;       // input sample values: 1, 2, 3, …
    float expected = 1.0f;   // the next value a frame should start with
    while (out.size() < total) {
        for (std::size_t length : lengths) {
            std::vector<float> block(length);
            for (float& v : block) v = next++;
            reframer.process(block, [&](std::span<float, FrameReframer::kFrame> frame) {
                for (float& v : frame) {
                    EXPECT_EQ(v, expected++);
                    v = -v;
                }
            });
            EXPECT_LT(reframer.carried(), FrameReframer::kFrame);
            out.insert(out.end(), block.begin(), block.end());
        }
    }
    return out;
}

}  // namespace

TEST(FrameReframer, OutputIsTheProcessedInputDelayedByOneFrame) {
    const std::vector<std::vector<std::size_t>> patterns = {{1024}, {160}, {100}, {1}, {333, 1024, 7}, {2000}, {159, 161}};
    for (const auto& lengths : patterns) {
        SCOPED_TRACE(::testing::PrintToString(lengths));
        FrameReframer reframer(2048);
        EXPECT_EQ(reframer.delaySamples(), 160u);
        const std::vector<float> out = run(reframer, lengths, 6000);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], i < 160 ? 0.0f : -static_cast<float>(i - 160 + 1)) << i;
    }
}

TEST(FrameReframer, ResetDropsTheRemainderAndRestoresThePrefill) {
    FrameReframer a, b;
    run(a, {1000}, 3000);
    EXPECT_GT(a.carried(), 0u);
    a.reset();
    EXPECT_EQ(a.carried(), 0u);
    EXPECT_EQ(run(a, {1024}, 5000), run(b, {1024}, 5000));
}
