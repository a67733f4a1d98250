#pragma once
// Blurs an image in place with a Gaussian of standard deviation `sigma` pixels, approximated by three box
// blurs per direction (the usual near-Gaussian of repeated boxes). The image is converted to premultiplied
// ARGB32 first, so transparent pixels blur without dark fringes. Any thread, one image at a time.
#include <QImage>

namespace pill {

void gaussianBlur(QImage& image, double sigma);
// How far (pixels) the blur spreads beyond an edge: what a padded source needs around it.
int gaussianBlurReach(double sigma);

}  // namespace pill
