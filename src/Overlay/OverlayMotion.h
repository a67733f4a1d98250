#pragma once
// The overlay's 16 named animations; every animation and transition of the overlay is one of these.
// Each is made once, on first use. `reduced` stands for every transition and for the screen-change,
// orientation, button and check-mark animations when the desktop asks for reduced motion.
#include "Overlay/OverlayAnimation.h"

namespace pill::OverlayMotion {

const OverlayAnimation& appear();
const OverlayAnimation& sideIn();
const OverlayAnimation& sideOut();
const OverlayAnimation& closeIn();
const OverlayAnimation& morph();
const OverlayAnimation& layout();
const OverlayAnimation& fadeOut();
const OverlayAnimation& fadeIn();
const OverlayAnimation& settle();
const OverlayAnimation& barGrow();
const OverlayAnimation& check();
const OverlayAnimation& hide();
const OverlayAnimation& pressDown();
const OverlayAnimation& pressUp();
const OverlayAnimation& hover();
const OverlayAnimation& reduced();

// `animation`, or `reduced` when reduceMotion is on.
const OverlayAnimation& orReduced(const OverlayAnimation& animation, bool reduceMotion);

}  // namespace pill::OverlayMotion
