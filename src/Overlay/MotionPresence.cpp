/*
 * Animates a widget's opacity, scale, blur and offset together and shows or hides the widget
 * around that. insert, replay and remove set targets through animateTo, which subscribes to the
 * ticker once; frame then pushes the current values into the effect until all five have settled.
 * Only that settling hides a removed widget and reports it, so removing_ and onRemoved_ stay set
 * until then unless insert or replay clears them.
 */
#include "Overlay/MotionPresence.h"

namespace pill {

MotionPresence::MotionPresence(QWidget* target, OverlayTicker& ticker)
    : QObject(target), target_(target), ticker_(ticker), effect_(new WidgetMotionEffect(target)) {
    // The effect starts off because the initial values are the identity; apply switches it on when
    // the look differs.
    effect_->setEnabled(false);
    target_->setGraphicsEffect(effect_);
}

MotionPresence::~MotionPresence() {
    if (frameId_) ticker_.cancel(frameId_);
}

WidgetMotionModifier MotionPresence::current() const {
    const double now = ticker_.now();
    return WidgetMotionModifier{opacity_.value(now), scale_.value(now), blur_.value(now),
                                QPointF(dx_.value(now), dy_.value(now))};
}

void MotionPresence::setImmediately(const WidgetMotionModifier& look) {
    opacity_.setImmediately(look.opacity);
    scale_.setImmediately(look.scale);
    blur_.setImmediately(look.blur);
    dx_.setImmediately(look.offset.x());
    dy_.setImmediately(look.offset.y());
}

void MotionPresence::animateTo(const WidgetMotionModifier& look, const OverlayAnimation& animation) {
    const double now = ticker_.now();
    opacity_.animateTo(look.opacity, animation, now);
    scale_.animateTo(look.scale, animation, now);
    blur_.animateTo(look.blur, animation, now);
    dx_.animateTo(look.offset.x(), animation, now);
    dy_.animateTo(look.offset.y(), animation, now);
    if (!frameId_) frameId_ = ticker_.onFrames(this, [this](double t) { frame(t); });
    // Applied at once, so the widget does not appear with its old look until the first frame
    // arrives.
    apply(now);
}

void MotionPresence::insert(const WidgetTransition& transition) {
    if (removing_) {
        // Turned round mid-removal: back to the identity from where it is, and no removal report.
        removing_ = false;
        onRemoved_ = nullptr;
        animateTo(WidgetMotionModifier{}, transition.insertion.animation);
        return;
    }
    if (!target_->isHidden()) return;  // already in
    // This sets only the values, without touching the effect; animateTo then starts from them and
    // applies the first look.
    setImmediately(transition.insertion.active);
    target_->show();
    animateTo(WidgetMotionModifier{}, transition.insertion.animation);
}

void MotionPresence::replay(const WidgetTransition& transition) {
    // A removal under way is dropped here, and its callback is discarded without being called.
    removing_ = false;
    onRemoved_ = nullptr;
    setImmediately(transition.insertion.active);
    animateTo(WidgetMotionModifier{}, transition.insertion.animation);
}

// Puts every value at its target and runs one ordinary frame, which finds nothing moving and so
// takes the same ending path as an animation that ran out. With no subscription there is nothing
// to end.
void MotionPresence::finish() {
    if (!frameId_) return;
    opacity_.setImmediately(opacity_.target());
    scale_.setImmediately(scale_.target());
    blur_.setImmediately(blur_.target());
    dx_.setImmediately(dx_.target());
    dy_.setImmediately(dy_.target());
    frame(ticker_.now());
}

void MotionPresence::remove(const WidgetTransition& transition, std::function<void()> onRemoved) {
    // Nothing is left to play for a hidden widget, so the callback runs before this call returns.
    if (target_->isHidden() && !removing_) {
        if (onRemoved) onRemoved();
        return;
    }
    if (onRemoved) {
        // A second removal during the first reports to both callers when it ends.
        onRemoved_ = [first = std::move(onRemoved_), second = std::move(onRemoved)] {
            // The first removal may have come without a callback; the second was checked above.
            if (first) first();
            second();
        };
    }
    removing_ = true;
    animateTo(transition.removal.active, transition.removal.animation);
}

void MotionPresence::apply(double now) {
    const WidgetMotionModifier look{opacity_.value(now), scale_.value(now), blur_.value(now),
                                    QPointF(dx_.value(now), dy_.value(now))};
    // The widget owns the effect and deletes it when another is set or the widget goes, so the
    // guarded pointer may be null.
    if (!effect_) return;
    effect_->setModifier(look);
    effect_->setEnabled(!look.isIdentity());
}

void MotionPresence::frame(double now) {
    apply(now);
    const bool moving = opacity_.isAnimating(now) || scale_.isAnimating(now) || blur_.isAnimating(now) ||
                        dx_.isAnimating(now) || dy_.isAnimating(now);
    if (moving) return;
    ticker_.cancel(frameId_);
    frameId_ = 0;
    if (removing_) {
        removing_ = false;
        target_->hide();
        // The subscription, flag and callback are all cleared before the call, so a callback that
        // inserts or removes the widget again starts from a settled state and its new callback is
        // not overwritten.
        if (auto done = std::move(onRemoved_)) {
            onRemoved_ = nullptr;
            done();
        }
    }
}

}  // namespace pill
