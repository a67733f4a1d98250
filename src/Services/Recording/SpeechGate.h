#pragma once
// Speech hangover on a per-frame speech probability: on at once at 0.5 or more, off only after eight
// frames below 0.35 (512 ms of 64 ms frames); a probability in between keeps the state and the count.
//
// Thread contract: a plain value with no lock; used only from its owner's queue (the recorder's).
namespace pill {

class SpeechGate {
public:
    static constexpr float onThreshold = 0.5f;
    static constexpr float offThreshold = 0.35f;
    static constexpr int redemptionFrames = 8;

    // Returns whether speech is on after this frame.
    bool update(float probability);
    void reset();

    bool isSpeaking() const { return isSpeaking_; }
    int redemptionCounter() const { return redemptionCounter_; }

private:
    bool isSpeaking_ = false;
    int redemptionCounter_ = 0;  // low frames since speech was last confirmed
};

}  // namespace pill
