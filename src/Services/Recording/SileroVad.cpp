#include "Services/Recording/SileroVad.h"

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <unistd.h>

#include "Platform/ProcessExecutables.h"

namespace pill {

SileroVadError::SileroVadError(Kind kind, std::string payload, const std::string& text)
    : std::runtime_error(text), kind_(kind), payload_(std::move(payload)) {}

SileroVadError SileroVadError::modelMissing() {
    return SileroVadError(Kind::modelMissing, {}, "silero_vad_legacy.onnx is missing from the helper bundle");
}

SileroVadError SileroVadError::badOutput(const std::string& payload) {
    return SileroVadError(Kind::badOutput, payload, "unexpected VAD model output: " + payload);
}

namespace {

constexpr const char* inputNames[] = {"input", "sr", "h", "c"};
constexpr const char* outputNames[] = {"output", "hn", "cn"};
constexpr std::array<int64_t, 3> stateShape = {2, 1, 64};

// The C++ wrapper dereferences the API table without checking it; a library too old for these headers
// would give none.
void requireRuntimeApi() {
    if (OrtGetApiBase()->GetApi(ORT_API_VERSION) == nullptr) {
        throw std::runtime_error("ONNX Runtime " + std::string(OrtGetApiBase()->GetVersionString()) +
                                 " does not offer API version " + std::to_string(ORT_API_VERSION));
    }
}

// The model is small (one 1024-sample block every 64 ms): the calling thread runs it alone. One intra-op
// and one inter-op thread mean no pool thread at all, and with spinning off nothing would busy-wait for
// work should a later runtime start one anyway.
Ort::SessionOptions sessionOptions() {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    return options;  // no execution provider added: the CPU provider runs the model
}

bool hasAll(const std::vector<std::string>& names, std::span<const char* const> wanted) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const char* w) {
        return std::find(names.begin(), names.end(), w) != names.end();
    });
}

// A tensor's bytes read as consecutive 32-bit floats.
std::span<const float> floatsOf(const Ort::Value& value) {
    const std::size_t bytes = value.GetTensorSizeInBytes();
    const auto* data = static_cast<const float*>(value.GetTensorRawData());
    return {data, data == nullptr ? 0 : bytes / sizeof(float)};
}

}  // namespace

struct SileroVad::Runtime {
    explicit Runtime(const std::filesystem::path& modelFile)
        : environment(ORT_LOGGING_LEVEL_WARNING, "SileroVad"),
          session(environment, modelFile.c_str(), sessionOptions()),
          memory(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)),
          sampleRateTensor(makeSampleRateTensor()),
          // The runtime rejects an unknown output name only inside a run, with its own text; a model
          // that lacks one of ours is found here and reported as the bad output it is.
          hasOutputs(hasAll(session.GetOutputNames(), outputNames)) {}

    static Ort::Value makeSampleRateTensor() {
        Ort::AllocatorWithDefaultOptions allocator;
        const int64_t shape[] = {1};
        Ort::Value tensor = Ort::Value::CreateTensor<int64_t>(allocator, shape, 1);
        *tensor.GetTensorMutableData<int64_t>() = sampleRate;
        return tensor;
    }

    Ort::Env environment;
    Ort::Session session;
    Ort::MemoryInfo memory;
    Ort::Value sampleRateTensor;
    bool hasOutputs;
};

std::filesystem::path SileroVad::bundleResourceDirectory() {
    const std::filesystem::path exe = processExecutable(::getpid());
    if (exe.empty()) return {};
    return exe.parent_path() / "resources";
}

namespace {
std::filesystem::path modelIn(const std::filesystem::path& resourceDirectory) {
    const std::filesystem::path file = resourceDirectory / SileroVad::modelFileName;
    std::error_code ec;
    if (resourceDirectory.empty() || !std::filesystem::is_regular_file(file, ec)) {
        throw SileroVadError::modelMissing();
    }
    return file;
}
}  // namespace

SileroVad::SileroVad(const std::filesystem::path& resourceDirectory)
    : SileroVad(FromFile{}, modelIn(resourceDirectory)) {}

SileroVad SileroVad::fromModelFile(const std::filesystem::path& modelFile) { return SileroVad(FromFile{}, modelFile); }

SileroVad::SileroVad(FromFile, const std::filesystem::path& modelFile) {
    requireRuntimeApi();
    runtime_ = std::make_unique<Runtime>(modelFile);
}

SileroVad::SileroVad(SileroVad&&) noexcept = default;
SileroVad& SileroVad::operator=(SileroVad&&) noexcept = default;
SileroVad::~SileroVad() = default;

float SileroVad::process(std::span<const float> samples) {
    if (!runtime_) throw std::logic_error("SileroVad used after it was moved from");
    if (!runtime_->hasOutputs) throw SileroVadError::badOutput("missing output tensors");

    input_.resize(samples.size());
    std::transform(samples.begin(), samples.end(), input_.begin(),
                   [](float s) { return std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f); });

    const int64_t inputShape[] = {1, static_cast<int64_t>(input_.size())};
    const Ort::Value block =
        Ort::Value::CreateTensor<float>(runtime_->memory, input_.data(), input_.size(), inputShape, 2);
    const Ort::Value h = Ort::Value::CreateTensor<float>(runtime_->memory, hidden_.data(), hidden_.size(),
                                                         stateShape.data(), stateShape.size());
    const Ort::Value c = Ort::Value::CreateTensor<float>(runtime_->memory, cell_.data(), cell_.size(),
                                                         stateShape.data(), stateShape.size());
    // The sample-rate tensor is built once and lent to every run.
    const OrtValue* const inputs[] = {block, runtime_->sampleRateTensor, h, c};
    OrtValue* rawOutputs[] = {nullptr, nullptr, nullptr};
    Ort::ThrowOnError(Ort::GetApi().Run(runtime_->session, nullptr, inputNames, inputs, 4, outputNames, 3,
                                        rawOutputs));
    const Ort::Value output(rawOutputs[0]);  // owners from here on
    const Ort::Value hn(rawOutputs[1]);
    const Ort::Value cn(rawOutputs[2]);
    if (!output || !hn || !cn) throw SileroVadError::badOutput("missing output tensors");

    const std::span<const float> newHidden = floatsOf(hn);
    const std::span<const float> newCell = floatsOf(cn);
    if (newHidden.size() != stateSize || newCell.size() != stateSize) {
        throw SileroVadError::badOutput("state size " + std::to_string(newHidden.size()) + "/" +
                                        std::to_string(newCell.size()));
    }
    std::copy(newHidden.begin(), newHidden.end(), hidden_.begin());
    std::copy(newCell.begin(), newCell.end(), cell_.begin());

    const std::span<const float> probability = floatsOf(output);
    if (probability.empty()) throw SileroVadError::badOutput("empty output");
    return probability.front();
}

void SileroVad::reset() {
    hidden_.fill(0.0f);
    cell_.fill(0.0f);
}

}  // namespace pill
