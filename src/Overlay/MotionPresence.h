#pragma once
// Brings a widget in and out through a WidgetTransition: insert() shows it and animates it from the
// transition's insertion look to the identity; remove() animates it to the removal look and only then
// hides it and calls back, so a removed widget stays alive (and drawn) until its removal has played.
// Inserting again during a removal turns it round from where it is (a spring keeps its velocity) and the
// removal is never reported; inserting a widget that is already in does nothing.
// The effect is switched off whenever the widget rests at the identity. Main thread only.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

#include "Overlay/AnimatedValue.h"
#include "Overlay/OverlayTicker.h"
#include "Overlay/WidgetMotionEffect.h"
#include "Overlay/WidgetTransition.h"

namespace pill {

class MotionPresence final : public QObject {
    Q_OBJECT
public:
    // Installs its effect on `target` (which owns this object and the effect).
    MotionPresence(QWidget* target, OverlayTicker& ticker);
    ~MotionPresence() override;

    void insert(const WidgetTransition& transition);
    void remove(const WidgetTransition& transition, std::function<void()> onRemoved = {});
    // Plays the insertion again on a widget that stays shown (its content was replaced in place).
    void replay(const WidgetTransition& transition);
    // Ends what is moving at once, where it was going (a removal hides the widget and is reported).
    void finish();

    bool isRemoving() const { return removing_; }
    bool isAnimating() const { return frameId_ != 0; }
    // The look at the ticker's current time.
    WidgetMotionModifier current() const;
    WidgetMotionEffect* effect() const { return effect_; }

private:
    void animateTo(const WidgetMotionModifier& look, const OverlayAnimation& animation);
    void setImmediately(const WidgetMotionModifier& look);
    void frame(double now);
    void apply(double now);

    QWidget* target_;
    OverlayTicker& ticker_;
    QPointer<WidgetMotionEffect> effect_;
    AnimatedValue opacity_{1}, scale_{1}, blur_{0}, dx_{0}, dy_{0};
    bool removing_ = false;
    std::function<void()> onRemoved_;
    OverlayTicker::Id frameId_ = 0;
};

}  // namespace pill
