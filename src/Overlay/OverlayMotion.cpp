/*
 * Holds the overlay's animation values in one place, each in a function-local static, so the
 * returned references stay valid while the program runs. sideOut, fadeOut and hide share one
 * bezier curve and differ only in the last argument; fadeIn, settle, barGrow and check share
 * another.
 */
#include "Overlay/OverlayMotion.h"

namespace pill::OverlayMotion {

namespace {
using A = OverlayAnimation;
}

const A& appear() { static const A a = A::spring(0.34, 0.82); return a; }
const A& sideIn() { static const A a = A::spring(0.26, 0.76); return a; }
const A& sideOut() { static const A a = A::bezier(0.4, 0, 1, 1, 0.11); return a; }
const A& closeIn() { static const A a = A::spring(0.22, 0.82); return a; }
const A& morph() { static const A a = A::spring(0.3, 0.86); return a; }
const A& layout() { static const A a = A::spring(0.34, 0.88); return a; }
const A& fadeOut() { static const A a = A::bezier(0.4, 0, 1, 1, 0.08); return a; }
const A& fadeIn() { static const A a = A::bezier(0.2, 0, 0, 1, 0.15).delayed(0.04); return a; }
const A& settle() { static const A a = A::bezier(0.2, 0, 0, 1, 0.16); return a; }
const A& barGrow() { static const A a = A::bezier(0.2, 0, 0, 1, 0.25); return a; }
const A& check() { static const A a = A::bezier(0.2, 0, 0, 1, 0.28); return a; }
const A& hide() { static const A a = A::bezier(0.4, 0, 1, 1, 0.15); return a; }
const A& pressDown() { static const A a = A::easeOut(0.09); return a; }
const A& pressUp() { static const A a = A::spring(0.2, 0.7); return a; }
const A& hover() { static const A a = A::easeOut(0.15); return a; }
const A& reduced() { static const A a = A::linear(0.15); return a; }

// Hands back a reference to the argument itself, not a copy, so pass one of the lasting animations
// above: a temporary would be gone once the full expression ends.
const A& orReduced(const A& animation, bool reduceMotion) { return reduceMotion ? reduced() : animation; }

}  // namespace pill::OverlayMotion
