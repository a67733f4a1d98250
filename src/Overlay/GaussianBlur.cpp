/*
 * Blurs an image by running three box averages over its rows and columns, each pass reading the
 * result of the one before. boxRadii turns sigma into three radii, and boxLine averages one line
 * into a scratch buffer that is then copied back. A sigma below 0.3 or a null image returns
 * untouched.
 */
#include "Overlay/GaussianBlur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace pill {

namespace {

// Box widths whose three-fold repetition has the variance of a Gaussian of `sigma` (Kovesi's method).
void boxRadii(double sigma, int radii[3]) {
    const double ideal = std::sqrt(12.0 * sigma * sigma / 3 + 1);
    // Widths must be odd to have a centre pixel. For sigma 2, ideal is 4.12, so wl goes from 4 to
    // 3 and wu is 5; mIdeal is 1.5, m is 2, and the radii are 1, 1, 2.
    int wl = static_cast<int>(std::floor(ideal));
    if (wl % 2 == 0) --wl;
    const int wu = wl + 2;
    const double mIdeal = (12 * sigma * sigma - 3.0 * wl * wl - 4.0 * 3 * wl - 3 * 3) / (-4.0 * wl - 4);
    const int m = static_cast<int>(std::lround(mIdeal));
    for (int i = 0; i < 3; ++i) radii[i] = ((i < m ? wl : wu) - 1) / 2;
}

// One box pass along a line of `count` pixels `stride` apart into `dst` (contiguous); pixels beyond the
// ends count as transparent.
void boxLine(const uint32_t* src, uint32_t* dst, int count, int stride, int radius) {
    const int width = 2 * radius + 1;
    uint32_t sum[4] = {0, 0, 0, 0};
    auto add = [&](int i, int sign) {
        if (i < 0 || i >= count) return;
        const uint32_t p = src[static_cast<ptrdiff_t>(i) * stride];
        // A sign of -1 wraps in unsigned arithmetic, and the modular sum then takes away exactly
        // what was added when the pixel entered the window.
        for (int c = 0; c < 4; ++c) sum[c] += static_cast<uint32_t>(sign) * ((p >> (8 * c)) & 0xFF);
    };
    for (int i = -radius; i <= radius; ++i) add(i, 1);
    for (int i = 0; i < count; ++i) {
        uint32_t out = 0;
        // Half the width is added to round to nearest. The divisor stays the full width at the
        // ends too, which is what makes outside pixels count as transparent.
        for (int c = 0; c < 4; ++c) out |= ((sum[c] + width / 2) / width) << (8 * c);
        dst[i] = out;
        add(i + radius + 1, 1);
        add(i - radius, -1);
    }
}

}  // namespace

int gaussianBlurReach(double sigma) { return sigma <= 0 ? 0 : static_cast<int>(std::ceil(3 * sigma)); }

void gaussianBlur(QImage& image, double sigma) {
    if (sigma < 0.3 || image.isNull()) return;
    if (image.format() != QImage::Format_ARGB32_Premultiplied) {
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    int radii[3];
    boxRadii(sigma, radii);
    const int w = image.width(), h = image.height();
    const int stride = static_cast<int>(image.bytesPerLine() / 4);
    auto* pixels = reinterpret_cast<uint32_t*>(image.bits());
    // The window still reads source pixels behind the one being written, so results go to a
    // separate line, long enough for a row or a column.
    std::vector<uint32_t> line(static_cast<size_t>(std::max(w, h)));
    for (int pass = 0; pass < 3; ++pass) {
        if (radii[pass] <= 0) continue;
        for (int y = 0; y < h; ++y) {
            uint32_t* row = pixels + static_cast<ptrdiff_t>(y) * stride;
            boxLine(row, line.data(), w, 1, radii[pass]);
            std::copy(line.begin(), line.begin() + w, row);
        }
        for (int x = 0; x < w; ++x) {
            boxLine(pixels + x, line.data(), h, stride, radii[pass]);
            for (int y = 0; y < h; ++y) pixels[static_cast<ptrdiff_t>(y) * stride + x] = line[static_cast<size_t>(y)];
        }
    }
}

}  // namespace pill
