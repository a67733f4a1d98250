#include "Overlay/OverlayViews/OverlayViewParts.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "Overlay/NuboLogoMark.h"
#include "Overlay/WidgetControls.h"

namespace pill {

WidgetButton* makeLogoButton(OverlayTicker& ticker, ColorScheme scheme, double width, double height,
                             std::function<void()> action, QWidget* parent) {
    auto* button = new WidgetButton(ticker, WidgetButton::Style::logo, parent);
    button->setColorScheme(scheme);
    button->setMark(new NuboLogoMark(scheme, width, height));
    button->setToolTip("Open Pendrik");
    button->setAccessibleName("Open Pendrik");
    button->setObjectName("Open Pendrik");
    QObject::connect(button, &QAbstractButton::clicked, button, [action = std::move(action)] {
        if (action) action();
    });
    return button;
}

OverlayText::OverlayText(const QString& text, const QFont& font, const QColor& color, double maxWidth,
                         QWidget* parent)
    : QWidget(parent), text_(text), font_(font), color_(color), maxWidth_(maxWidth) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void OverlayText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

void OverlayText::setColor(const QColor& color) {
    color_ = color;
    update();
}

QString OverlayText::oneLine() const {
    QString line = text_;
    for (QChar& c : line) {
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u' ';
    }
    return line;
}

int OverlayText::naturalWidth() const {
    return static_cast<int>(std::ceil(QFontMetricsF(font_).horizontalAdvance(oneLine())));
}

QSize OverlayText::sizeHint() const {
    int w = naturalWidth();
    if (maxWidth_ > 0) w = std::min(w, static_cast<int>(maxWidth_));
    return QSize(w, static_cast<int>(std::ceil(QFontMetricsF(font_).height())));
}

QString OverlayText::shownText() const {
    return QFontMetricsF(font_).elidedText(oneLine(), Qt::ElideRight, width());
}

void OverlayText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font_);
    p.setPen(color_);
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

}  // namespace pill
