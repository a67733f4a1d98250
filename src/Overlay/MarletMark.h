#pragma once
// The product's logo mark as it leads the call-to-action titles: drawn in the given (foreground) colour,
// fitted into 16 x 15 points keeping its shape, centred. Takes no pointer events; its button does.
// Main thread only.
#include <QColor>
#include <QWidget>

namespace pill {

class MarletMark final : public QWidget {
    Q_OBJECT
public:
    static constexpr double frameWidth = 16;
    static constexpr double frameHeight = 15;
    explicit MarletMark(const QColor& color, QWidget* parent = nullptr);
    void setColor(const QColor& color);
    QSize sizeHint() const override { return QSize(16, 15); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

}  // namespace pill
