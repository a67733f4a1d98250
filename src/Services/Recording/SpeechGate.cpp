/*
 * Turns per-frame probabilities into a steady on/off state, using two thresholds so that a value
 * hovering between them cannot make it flicker.
 */
#include "Services/Recording/SpeechGate.h"

namespace pill {

bool SpeechGate::update(float probability) {
    if (probability >= onThreshold) {
        isSpeaking_ = true;
        redemptionCounter_ = 0;
        return true;
    }
    if (isSpeaking_ && probability < offThreshold) {
        // The eighth low frame already returns false; the seven before it still return true.
        if (++redemptionCounter_ >= redemptionFrames) {
            isSpeaking_ = false;
            redemptionCounter_ = 0;
            return false;
        }
        return true;
    }
    return isSpeaking_;
}

void SpeechGate::reset() {
    isSpeaking_ = false;
    redemptionCounter_ = 0;
}

}  // namespace pill
