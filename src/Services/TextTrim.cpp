/*
 * Trims Unicode white space from both ends of UTF-8 text and lower-cases ASCII letters. The trim
 * walks forward with whitespaceAt(), then backward with whitespaceBefore(), which tries the same
 * forward match one, two and three bytes before the end. The trimmed result is a view into the
 * caller's text, which must outlive it.
 */
#include "Services/TextTrim.h"

#include <cstdint>

namespace pill {

namespace {

bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the white-space sequence starting at `at`, or 0.
size_t whitespaceAt(std::string_view text, size_t at) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const size_t left = text.size() - at;
    if (b(at) < 0x80) return isWhitespaceOrNewline(b(at)) ? 1 : 0;
    if (left >= 2 && b(at) == 0xC2 && (b(at + 1) == 0x85 || b(at + 1) == 0xA0)) return 2;
    if (left >= 3 && (b(at) & 0xF0) == 0xE0 && (b(at + 1) & 0xC0) == 0x80 && (b(at + 2) & 0xC0) == 0x80) {
        // E3 80 80 gives 0x3000, the ideographic space.
        char32_t c = (char32_t(b(at) & 0x0F) << 12) | (char32_t(b(at + 1) & 0x3F) << 6) | char32_t(b(at + 2) & 0x3F);
        return isWhitespaceOrNewline(c) ? 3 : 0;
    }
    return 0;
}

// Length of the white-space sequence ending just before `end`, or 0.
size_t whitespaceBefore(std::string_view text, size_t end) {
    // For a text ending in E3 80 80, lengths 1 and 2 start on a continuation byte and give 0;
    // length 3 matches.
    for (size_t length : {size_t{1}, size_t{2}, size_t{3}}) {
        if (length > end) break;
        if (whitespaceAt(text, end - length) == length) return length;
    }
    return 0;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t n = whitespaceAt(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    // Text of white space alone leaves begin at the end, so this loop is skipped and an empty view
    // results.
    while (end > begin) {
        size_t n = whitespaceBefore(text.substr(0, end), end);
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace pill
