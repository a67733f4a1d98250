#pragma once
// Pieces the five screens share: the round logo button that opens the host, and one-line texts that take
// no pointer events (so presses on them reach the drag handle) and end in an ellipsis when wider than
// their room; line breaks in them (an error message or an app name may have some) are drawn as spaces.
// Main thread only.
#include <QColor>
#include <QFont>
#include <QWidget>

#include <functional>

#include "Overlay/OverlayStyle.h"
#include "Overlay/OverlayTicker.h"

namespace pill {

class WidgetButton;

// A logo button with the mark at width x height, tooltip "Open Pendrik".
WidgetButton* makeLogoButton(OverlayTicker& ticker, ColorScheme scheme, double width, double height,
                             std::function<void()> action, QWidget* parent);

class OverlayText final : public QWidget {
    Q_OBJECT
public:
    // maxWidth 0: as wide as the text.
    OverlayText(const QString& text, const QFont& font, const QColor& color, double maxWidth = 0,
                QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    void setColor(const QColor& color);
    // The text as drawn in the current width (ending in an ellipsis when it does not fit).
    QString shownText() const;
    // How wide the whole text is.
    int naturalWidth() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The text with its line breaks turned into spaces.
    QString oneLine() const;

    QString text_;
    QFont font_;
    QColor color_;
    double maxWidth_;
};

}  // namespace pill
