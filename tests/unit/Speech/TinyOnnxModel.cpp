/*
 * Builds an ONNX model in memory as nested protobuf messages and writes it to a file. Message
 * appends encoded fields to a string, so an inner message has to be finished before it is added to
 * its parent. writeConstantModel ties each output to a stored tensor through an Identity node and
 * declares the inputs without connecting them to any node, so the outputs do not depend on what is
 * fed in.
 */
#include "TinyOnnxModel.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace pill::test {
namespace {

// Protocol-buffer encoding: varints and length-delimited fields are all an ONNX model needs.
class Message {
public:
    Message& integer(int field, int64_t value) {
        key(field, 0);
        varint(static_cast<uint64_t>(value));
        return *this;
    }
    Message& bytes(int field, const std::string& data) {
        // Wire type 2 means the length comes first, then that many bytes; strings, raw data and
        // nested messages share this form.
        key(field, 2);
        varint(data.size());
        out_ += data;
        return *this;
    }
    Message& message(int field, const Message& m) { return bytes(field, m.out_); }
    const std::string& encoded() const { return out_; }

private:
    // The field number sits above the three bits of the wire type: field 1 with type 2 gives 0x0a,
    // field 12 with type 2 gives 0x62.
    void key(int field, int wireType) { varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wireType)); }
    // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xac
    // 0x02. Zero still writes one byte.
    void varint(uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }
    std::string out_;
};

constexpr int floatType = 1;  // TensorProto.DataType
constexpr int int64Type = 7;

// ValueInfoProto with a tensor type; a negative dimension becomes the symbolic dimension "N".
Message valueInfo(const std::string& name, int elemType, const std::vector<int64_t>& shape) {
    Message dims;
    for (int64_t d : shape) {
        Message dim;
        // A dimension holds either a name (field 2) or a fixed size (field 1).
        if (d < 0) dim.bytes(2, "N");
        else dim.integer(1, d);
        dims.message(1, dim);
    }
    Message tensorType;
    tensorType.integer(1, elemType).message(2, dims);
    Message type;
    type.message(1, tensorType);
    Message info;
    info.bytes(1, name).message(2, type);
    return info;
}

}  // namespace

void writeConstantModel(const std::filesystem::path& file, const std::vector<ConstantOutput>& outputs,
                        const std::vector<std::string>& inputs) {
    Message graph;
    for (const ConstantOutput& o : outputs) {
        // Names in a graph must be unique, so the stored tensor cannot share the name of the
        // output it feeds.
        const std::string constant = o.name + "_value";
        Message tensor;
        // A repeated field is written as one key and value per dimension.
        for (int64_t d : o.shape) tensor.integer(1, d);
        std::string raw(o.values.size() * sizeof(float), '\0');
        // The size comes from the values, not from the shape, so the caller has to make them
        // agree. The bytes are copied in the machine's own order, and ONNX raw data is
        // little-endian.
        if (!raw.empty()) std::memcpy(raw.data(), o.values.data(), raw.size());
        tensor.integer(2, floatType).bytes(8, constant).bytes(9, raw);
        graph.message(5, tensor);  // initializer

        Message node;
        node.bytes(1, constant).bytes(2, o.name).bytes(3, o.name + "_node").bytes(4, "Identity");
        graph.message(1, node);
        graph.message(12, valueInfo(o.name, floatType, o.shape));
    }
    graph.bytes(2, "constant_vad");
    for (const std::string& name : inputs) {
        // The length of the audio input stays symbolic, so the model accepts frames of different
        // sizes.
        if (name == "input") graph.message(11, valueInfo(name, floatType, {1, -1}));
        else if (name == "sr") graph.message(11, valueInfo(name, int64Type, {1}));
        else graph.message(11, valueInfo(name, floatType, {2, 1, 64}));
    }

    Message opset;
    opset.bytes(1, "").integer(2, 13);
    Message model;
    // The order of fields on the wire is free in protobuf; what identifies them is the number.
    model.integer(1, 8).message(8, opset).bytes(2, "pill-tests").message(7, graph);

    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(model.encoded().data(), static_cast<std::streamsize>(model.encoded().size()));
    // A file that could not be opened ends up here too, since writing to a failed stream leaves it
    // failed.
    if (!out) throw std::runtime_error("could not write the test model " + file.string());
}

}  // namespace pill::test
