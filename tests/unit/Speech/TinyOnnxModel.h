#pragma once
// Writes small ONNX models that take the voice-activity model's inputs ("input" [1, N], "sr", "h", "c")
// and give chosen constant outputs, so the detector's handling of wrong outputs can be tested against
// the real runtime. The protobuf is written by hand: a model is a few nested messages.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pill::test {

struct ConstantOutput {
    std::string name;
    std::vector<int64_t> shape;
    std::vector<float> values;  // as many as the shape holds
};

// The model's inputs are the four named ones (by default all of them).
void writeConstantModel(const std::filesystem::path& file, const std::vector<ConstantOutput>& outputs,
                        const std::vector<std::string>& inputs = {"input", "sr", "h", "c"});

}  // namespace pill::test
