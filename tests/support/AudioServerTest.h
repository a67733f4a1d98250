#pragma once
// A test fixture for tests that need a real audio server: one private PulseAudio daemon per test
// executable (started in SetUpTestSuite, stopped in TearDownTestSuite; tests skip when pulseaudio is not
// installed), speech files made once per executable, a collector for captured PCM and bounded waits.
// Use it as `using MyTest = pill::test::AudioServerTest;` with TEST_F, or derive from it (a derived SetUp
// calls AudioServerTest::SetUp() first and returns when IsSkipped()).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/PulseRig.h"
#include "support/Speech.h"
#include "Services/Audio/AudioCaptures.h"

namespace pill::test {

class AudioServerTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!PulseRig::available()) return;
        rig_ = new PulseRig();
        files_ = new TempDir();
    }
    static void TearDownTestSuite() {
        delete rig_;
        rig_ = nullptr;
        delete files_;
        files_ = nullptr;
    }
    void SetUp() override {
        if (!rig_) GTEST_SKIP() << "pulseaudio is not installed";
    }

    static PulseRig& rig() { return *rig_; }
    // The speech file `name`.wav (see makeSpeechWav), made on first use.
    static std::filesystem::path speech(const std::string& name, const std::string& text, double gainDb = 0,
                                        const std::string& voice = "en") {
        auto path = files_->path() / (name + ".wav");
        if (!std::filesystem::exists(path)) makeSpeechWav(files_->path(), name, text, gainDb, 300, voice);
        return path;
    }
    static const std::filesystem::path& folder() { return files_->path(); }

private:
    static inline PulseRig* rig_ = nullptr;
    static inline TempDir* files_ = nullptr;
};

// Collects 16 kHz mono s16 buffers from a capture thread.
class PcmCollector {
public:
    PCMHandler handler() {
        return [this](std::span<const uint8_t> pcm) {
            std::lock_guard<std::mutex> g(mutex_);
            for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
                samples_.push_back(int16_t(uint16_t(pcm[i]) | uint16_t(pcm[i + 1]) << 8));
            }
            ++buffers_;
            cv_.notify_all();
        };
    }
    std::vector<int16_t> samples() const {
        std::lock_guard<std::mutex> g(mutex_);
        return samples_;
    }
    size_t buffers() const {
        std::lock_guard<std::mutex> g(mutex_);
        return buffers_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex_);
        samples_.clear();
        buffers_ = 0;
    }
    // Waits (bounded) until at least `count` samples arrived.
    bool waitForSamples(size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return samples_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int16_t> samples_;
    size_t buffers_ = 0;
};

// Polls `condition` every 10 ms for at most `timeoutMs`.
inline bool eventually(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Samples from the first to the last one whose 20 ms window is above `thresholdDb`.
inline size_t loudSpan(const std::vector<int16_t>& samples, double thresholdDb) {
    const size_t window = 320;
    size_t first = SIZE_MAX, last = 0;
    for (size_t start = 0; start + window <= samples.size(); start += window) {
        if (rmsDb(std::vector<int16_t>(samples.begin() + start, samples.begin() + start + window)) > thresholdDb) {
            first = std::min(first, start);
            last = start + window;
        }
    }
    return first == SIZE_MAX ? 0 : last - first;
}

}  // namespace pill::test
