/*
 * Exercises the voice detector with two kinds of model: the real one, run on recorded speech and
 * silence, and tiny generated ones whose outputs are constants, which make broken or odd results
 * reproducible. The detector keeps hidden and cell state between calls to process, so tests that
 * compare scores call reset first to start from zeros. Failures are sorted by origin: a missing
 * model or unusable outputs must arrive as SileroVadError, while errors raised by the runtime must
 * pass through unchanged. The tests also check what the state holds after a failed run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <span>
#include <vector>

#include "Services/Recording/SileroVad.h"
#include "Services/SampleConversion.h"
#include "TinyOnnxModel.h"
#include "support/Speech.h"
#include "support/TempDir.h"

using namespace pill;
using pill::test::ConstantOutput;
using pill::test::TempDir;

namespace {

constexpr std::size_t frameSize = 1024;

SileroVad realModel() { return SileroVad(std::filesystem::path(PILL_RESOURCE_DIR)); }

std::vector<float> unitFrame(std::span<const int16_t> samples) {
    std::vector<float> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), int16ToUnit);
    return out;
}

// Takes 10*log10 of a power ratio, which equals 20*log10 of the amplitude ratio. The 1e-9 floor
// keeps log10 away from zero, so digital silence reads about -180 dBFS instead of minus infinity.
// The span must not be empty, since the sum is divided by its size.
double rmsDbfs(std::span<const int16_t> samples) {
    double sum = 0;
    for (int16_t s : samples) sum += double(s) * s;
    return 10.0 * std::log10(std::max(sum / samples.size(), 1e-9) / (32768.0 * 32768.0));
}

bool allFinite(const std::array<float, SileroVad::stateSize>& state) {
    return std::all_of(state.begin(), state.end(), [](float v) { return std::isfinite(v); });
}

bool allZero(const std::array<float, SileroVad::stateSize>& state) {
    return std::all_of(state.begin(), state.end(), [](float v) { return v == 0.0f; });
}

std::vector<float> filled(std::size_t n, float v) { return std::vector<float>(n, v); }

}  // namespace

TEST(SileroVad, ModelMissingFromTheResourcesIsItsOwnError) {
    TempDir empty;
    std::filesystem::create_directory(empty / SileroVad::modelFileName);  // a folder is not the model
    for (const std::filesystem::path& dir : {empty.path(), empty.path() / "absent", std::filesystem::path()}) {
        SCOPED_TRACE(dir.string());
        // Caught by hand instead of with EXPECT_THROW because both the kind and the exact text
        // matter.
        try {
            SileroVad vad(dir);
            FAIL() << "loaded a model that is not there";
        } catch (const SileroVadError& e) {
            EXPECT_EQ(e.kind(), SileroVadError::Kind::modelMissing);
            EXPECT_STREQ(e.what(), "silero_vad_legacy.onnx is missing from the helper bundle");
        }
    }
}

TEST(SileroVad, BundleResourcesAreBesideTheExecutable) {
    // This link names the running test binary itself, so the expected folder does not depend on
    // the working directory or on how the test was started.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(SileroVad::bundleResourceDirectory(), exe.parent_path() / "resources");
}

TEST(SileroVad, CorruptOrUnreadableModelGivesTheRuntimesErrorNotACrash) {
    TempDir dir;
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the model is loaded.
        std::ofstream(dir / SileroVad::modelFileName) << "this is not an ONNX model";
    }
    std::ofstream(dir / "empty.onnx").close();
    const std::vector<std::filesystem::path> models = {dir / SileroVad::modelFileName, dir / "empty.onnx",
                                                       dir / "absent.onnx"};
    for (const auto& model : models) {
        SCOPED_TRACE(model.string());
        try {
            // Loading by file skips the lookup among the resources, so even the absent file must
            // give the runtime's error here and not modelMissing. SileroVadError is caught first
            // so that the general handler cannot hide it.
            SileroVad vad = SileroVad::fromModelFile(model);
            FAIL() << "a broken model was accepted";
        } catch (const SileroVadError& e) {
            FAIL() << "the runtime's error was replaced: " << e.what();
        } catch (const std::exception& e) {
            EXPECT_GT(std::string(e.what()).size(), 0u);
        }
    }
    // Found among the resources but refused by the runtime.
    EXPECT_THROW(SileroVad vad(dir.path()), std::exception);
}

TEST(SileroVad, ScoresSpokenSpeechHighAndDigitalSilenceLow) {
    const std::vector<int16_t>& speech = test::spokenSpeech();
    SileroVad vad = realModel();

    int voiced = 0, voicedHigh = 0;
    // Steps through whole frames; a shorter tail is dropped, so the model sees full 1024-sample
    // blocks.
    for (std::size_t at = 0; at + frameSize <= speech.size(); at += frameSize) {
        const std::span<const int16_t> frame(speech.data() + at, frameSize);
        const float p = vad.process(unitFrame(frame));
        ASSERT_GE(p, 0.0f);
        ASSERT_LE(p, 1.0f);
        // Loudness stands in for a hand-made label: frames at or below -35 dBFS may be pauses and
        // do not count against the model, though they still run through it and advance its state.
        if (rmsDbfs(frame) > -35.0) {
            ++voiced;
            if (p > 0.5f) ++voicedHigh;
        }
    }
    // Stops here if there are too few voiced frames, which also keeps the ratio below from
    // dividing by zero.
    ASSERT_GT(voiced, 20) << "the speech fixture is too short or too quiet";
    EXPECT_GT(double(voicedHigh) / voiced, 0.8) << voicedHigh << " of " << voiced << " voiced frames";

    // Clears what the speech left in the state, so that even the first silent frame can be held to
    // the 0.1 limit.
    vad.reset();
    const std::vector<float> silence(frameSize, 0.0f);
    for (int i = 0; i < 30; ++i) EXPECT_LT(vad.process(silence), 0.1f) << "frame " << i;
    // Silence right after speech falls back below 0.1 too, once the state has let go.
    vad.reset();
    for (std::size_t at = 0; at + frameSize <= speech.size(); at += frameSize) {
        vad.process(unitFrame(std::span<const int16_t>(speech.data() + at, frameSize)));
    }
    // The score may take some frames to fall, so just the last of the 30 is checked. Starting at
    // 1.0 means the check cannot pass without a run.
    float last = 1.0f;
    for (int i = 0; i < 30; ++i) last = vad.process(silence);
    EXPECT_LT(last, 0.1f);
}

// A runtime thread pool would work or spin beside the recorder's thread and compete with capture: every
// cycle of inference is the calling thread's own.
TEST(SileroVad, RunsOnTheCallingThreadAlone) {
    const std::vector<int16_t>& speech = test::spokenSpeech();
    // The session is created before the clocks are read, so the cost of loading is not counted as
    // inference.
    SileroVad vad = realModel();
    auto cpu = [](clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    // The process clock adds up the CPU time of all threads, the thread clock that of the caller.
    // The process clock is read first here and last below, so its interval encloses the other and
    // the difference is not pushed below zero by the order of reading.
    const double processBefore = cpu(CLOCK_PROCESS_CPUTIME_ID);
    const double threadBefore = cpu(CLOCK_THREAD_CPUTIME_ID);
    // Repeating the speech 20 times makes the inference time large compared with the cost and
    // resolution of the clock reads.
    for (int round = 0; round < 20; ++round) {
        for (std::size_t at = 0; at + frameSize <= speech.size(); at += frameSize) {
            vad.process(unitFrame(std::span<const int16_t>(speech.data() + at, frameSize)));
        }
    }
    const double own = cpu(CLOCK_THREAD_CPUTIME_ID) - threadBefore;
    const double others = cpu(CLOCK_PROCESS_CPUTIME_ID) - processBefore - own;
    // A single helper thread kept busy throughout would add about as much time as own, ten times
    // this limit.
    EXPECT_LT(others, 0.1 * own) << "other threads used " << others << " s while inference took " << own << " s";
}

TEST(SileroVad, StateCarriesOverAndResetRestoresIt) {
    const std::vector<int16_t>& speech = test::spokenSpeech();
    // Block 20 covers samples 20480 to 21503, so the fixture must be at least 21504 samples long.
    const std::vector<float> block = unitFrame(std::span<const int16_t>(speech.data() + 20 * frameSize, frameSize));
    SileroVad vad = realModel();
    EXPECT_TRUE(allZero(vad.hidden()));

    const float first = vad.process(block);
    EXPECT_FALSE(allZero(vad.hidden()));
    EXPECT_FALSE(allZero(vad.cell()));
    const float second = vad.process(block);
    // The same block scores differently the second time because the state left by the first run is
    // an input to the next.
    EXPECT_NE(first, second);

    vad.reset();
    EXPECT_TRUE(allZero(vad.hidden()));
    EXPECT_TRUE(allZero(vad.cell()));
    // Exact equality is intended: the same input from the same zero state has to repeat the whole
    // sequence, second score included.
    EXPECT_EQ(vad.process(block), first);
    EXPECT_EQ(vad.process(block), second);

    // A moved detector keeps its session and its state.
    SileroVad moved = std::move(vad);
    // The state has advanced by two blocks, so it is cleared before the score is compared with
    // first.
    moved.reset();
    EXPECT_EQ(moved.process(block), first);
}

TEST(SileroVad, NonFiniteAndOutOfRangeSamplesNeverPoisonTheState) {
    const std::vector<int16_t>& speech = test::spokenSpeech();
    const std::vector<float> block = unitFrame(std::span<const int16_t>(speech.data() + 20 * frameSize, frameSize));
    SileroVad vad = realModel();
    // Reference score from a zero state, compared again at the end to show that the bad blocks
    // left nothing behind.
    const float clean = vad.process(block);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> bad = {filled(frameSize, nan), filled(frameSize, inf),
                                                 filled(frameSize, -inf), filled(frameSize, 1e30f)};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.front());
        vad.reset();
        const float p = vad.process(b);
        // A NaN score fails this too, since both comparisons are false for NaN.
        EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
        EXPECT_TRUE(allFinite(vad.hidden()));
        EXPECT_TRUE(allFinite(vad.cell()));
    }
    // NaN reads as silence, infinities and huge values as full scale.
    vad.reset();
    const float nanScore = vad.process(filled(frameSize, nan));
    vad.reset();
    EXPECT_EQ(vad.process(filled(frameSize, 0.0f)), nanScore);
    // A single NaN inside real speech must count as one zero sample, not silence the whole block
    // or change its neighbours.
    std::vector<float> spiked = block;
    spiked[100] = nan;
    vad.reset();
    const float spikedScore = vad.process(spiked);
    spiked[100] = 0.0f;
    vad.reset();
    EXPECT_EQ(vad.process(spiked), spikedScore);
    vad.reset();
    EXPECT_EQ(vad.process(block), clean);
}

// Either outcome is accepted for these sizes, because the model decides whether it can run them.
// An answer must be a score from 0 to 1 with finite state; a failure must leave the state as it
// was.
TEST(SileroVad, OddAndEmptyBlocksAnswerOrFailCleanly) {
    SileroVad vad = realModel();
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{511}, std::size_t{1023}, std::size_t{1025}}) {
        SCOPED_TRACE(n);
        // Starting from zeros is what lets the handler below read an all-zero state as unchanged.
        vad.reset();
        try {
            const float p = vad.process(std::vector<float>(n, 0.01f));
            EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
            EXPECT_TRUE(allFinite(vad.hidden()));
        } catch (const std::exception& e) {
            EXPECT_TRUE(allZero(vad.hidden())) << "a failed run changed the state: " << e.what();
        }
    }
    // Whatever happened, a normal block still works.
    vad.reset();
    EXPECT_LT(vad.process(std::vector<float>(frameSize, 0.0f)), 0.1f);
}

TEST(SileroVad, TestModelOfConstantsIsUsable) {
    TempDir dir;
    // These outputs do not depend on the audio, so the results can be predicted exactly. The
    // opposite signs of hn and cn would expose a swap of the two states, and all the values are
    // exact in binary, so they can be compared with EXPECT_EQ.
    test::writeConstantModel(dir / "ok.onnx", {{"output", {1, 1}, {0.75f}},
                                               {"hn", {2, 1, 64}, filled(128, 0.5f)},
                                               {"cn", {2, 1, 64}, filled(128, -0.5f)}});
    SileroVad vad = SileroVad::fromModelFile(dir / "ok.onnx");
    EXPECT_EQ(vad.process(filled(frameSize, 0.1f)), 0.75f);
    EXPECT_EQ(vad.hidden().front(), 0.5f);
    EXPECT_EQ(vad.cell().back(), -0.5f);
}

TEST(SileroVad, UnexpectedOutputsAreReportedAsBadOutput) {
    struct Case {
        const char* name;
        std::vector<ConstantOutput> outputs;
        const char* text;
        // Whether the new state is kept although process throws. The score is read after both
        // states have been stored, so an empty score still advances them, while a missing tensor
        // or a wrong state size is detected before anything is stored.
        bool stateAdvances;
    };
    // The sizes in the text are value counts in the order hn/cn, so 64/128 means that hn was the
    // short one. The state tensors are filled with 7 so that a stored value cannot be mistaken for
    // the initial zeros.
    const std::vector<Case> cases = {
        {"hn of 64 values",
         {{"output", {1, 1}, {0.75f}}, {"hn", {1, 1, 64}, filled(64, 7.0f)}, {"cn", {2, 1, 64}, filled(128, 7.0f)}},
         "unexpected VAD model output: state size 64/128", false},
        {"cn of 64 values",
         {{"output", {1, 1}, {0.75f}}, {"hn", {2, 1, 64}, filled(128, 7.0f)}, {"cn", {64}, filled(64, 7.0f)}},
         "unexpected VAD model output: state size 128/64", false},
        {"no cn output",
         {{"output", {1, 1}, {0.75f}}, {"hn", {2, 1, 64}, filled(128, 7.0f)}},
         "unexpected VAD model output: missing output tensors", false},
        {"no output at all",
         {{"hn", {2, 1, 64}, filled(128, 7.0f)}, {"cn", {2, 1, 64}, filled(128, 7.0f)}},
         "unexpected VAD model output: missing output tensors", false},
        {"empty output",
         {{"output", {1, 0}, {}}, {"hn", {2, 1, 64}, filled(128, 7.0f)}, {"cn", {2, 1, 64}, filled(128, 7.0f)}},
         "unexpected VAD model output: empty output", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::writeConstantModel(dir / SileroVad::modelFileName, c.outputs);
        SileroVad vad(dir.path());  // a model with the wrong outputs still loads
        try {
            vad.process(filled(frameSize, 0.1f));
            FAIL() << "no error";
        } catch (const SileroVadError& e) {
            EXPECT_EQ(e.kind(), SileroVadError::Kind::badOutput);
            EXPECT_STREQ(e.what(), c.text);
        }
        if (c.stateAdvances) {
            EXPECT_EQ(vad.hidden().front(), 7.0f);
            EXPECT_EQ(vad.cell().back(), 7.0f);
        } else {
            // Both states are checked because storing one and rejecting the other would leave a
            // mismatched pair for the next run.
            EXPECT_TRUE(allZero(vad.hidden()));
            EXPECT_TRUE(allZero(vad.cell()));
        }
    }
}

TEST(SileroVad, ModelWithoutOneOfOurInputsFailsEachRunWithTheRuntimesError) {
    TempDir dir;
    // The last list names the inputs the model declares. Leaving out c makes the runtime refuse
    // the run, because the detector still supplies a tensor under that name.
    test::writeConstantModel(dir / "no_c.onnx",
                             {{"output", {1, 1}, {0.75f}}, {"hn", {2, 1, 64}, filled(128, 7.0f)},
                              {"cn", {2, 1, 64}, filled(128, 7.0f)}},
                             {"input", "sr", "h"});
    SileroVad vad = SileroVad::fromModelFile(dir / "no_c.onnx");
    // The second round shows that a failed run leaves the detector able to report the same error
    // again, with its state still zero.
    for (int i = 0; i < 2; ++i) {
        try {
            vad.process(filled(frameSize, 0.1f));
            FAIL() << "ran without its state input";
        } catch (const SileroVadError& e) {
            FAIL() << "the runtime's error was replaced: " << e.what();
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Invalid input name: c");
        }
        EXPECT_TRUE(allZero(vad.hidden()));
    }
}
