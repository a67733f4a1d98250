#pragma once
// Draws a widget through a WidgetMotionModifier, in this order: scale about the widget's centre, Gaussian
// blur, offset, opacity. Any widget can wear it (QWidget::setGraphicsEffect); at the identity it draws the
// widget untouched. Main thread only.
#include <QGraphicsEffect>

#include "Overlay/WidgetTransition.h"

namespace pill {

class WidgetMotionEffect final : public QGraphicsEffect {
    Q_OBJECT
public:
    explicit WidgetMotionEffect(QObject* parent = nullptr);

    void setModifier(const WidgetMotionModifier& modifier);
    const WidgetMotionModifier& modifier() const { return modifier_; }

    QRectF boundingRectFor(const QRectF& sourceRect) const override;

protected:
    void draw(QPainter* painter) override;

private:
    WidgetMotionModifier modifier_;
};

}  // namespace pill
