/*
 * Draws and drives the overlay's buttons, and opens the menu of one of them. A hover, press or
 * glyph swap sets a target on an animated value, makes sure one ticker callback is running and
 * asks for a repaint; painting then reads the values at the ticker's current time. One capsule
 * shape serves both painting and hit testing. Label views paint themselves while the button is at
 * rest; while it is scaled, the event filter holds their painting back and the button draws them.
 * The menu button builds a new menu from its items at each opening.
 */
#include "Overlay/WidgetControls.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "Overlay/OverlayColor.h"
#include "Overlay/OverlayFonts.h"
#include "Overlay/OverlayMotion.h"
#include "Overlay/OverlayViews/OverlayViewParts.h"
#include "Overlay/PlainToolTip.h"
#include "Overlay/WidgetGeometry.h"

namespace pill {

QColor controlFill(const WidgetControlKind& kind, const OverlayPalette& palette, bool hovered, bool pressed) {
    if (kind.prominent) return hovered ? kind.hover : kind.base;
    if (pressed) return palette.iconFillPressed;
    return hovered ? palette.iconFillHover : palette.iconFill;
}

WidgetButton::WidgetButton(OverlayTicker& ticker, Style style, QWidget* parent)
    : QAbstractButton(parent), ticker_(ticker), style_(style) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    setCursor(Qt::ArrowCursor);
    switch (style) {
        case Style::icon:
        case Style::logo: shape_ = QSizeF(32, 32); break;
        case Style::side: shape_ = QSizeF(32, 32); break;
        case Style::closeBadge: shape_ = QSizeF(20, 20); break;
        case Style::callToAction: {
            // The width stays 0 because the row decides it: for this style sizeHint() asks the
            // layout and shapeRect() uses the widget's own width.
            shape_ = QSizeF(0, 32);
            row_ = new QHBoxLayout(this);
            row_->setContentsMargins(10, 0, 14, 0);
            row_->setSpacing(6);
            title_ = new OverlayText(QString(), OverlayFonts::font(13, QFont::DemiBold), Qt::white, 0, this);
            row_->addWidget(title_, 0, Qt::AlignVCenter);
            adoptLabelView(title_);
            break;
        }
    }
    connect(this, &QAbstractButton::pressed, this, [this] { pressChanged(true); });
    connect(this, &QAbstractButton::released, this, [this] { pressChanged(false); });
    setFixedSize(sizeHint());
}

WidgetButton::~WidgetButton() {
    // The frame callback captures this button, so it must not stay in the ticker after the button
    // is gone.
    if (frameId_) ticker_.cancel(frameId_);
}

void WidgetButton::setKind(const WidgetControlKind& kind) {
    kind_ = kind;
    update();
}

void WidgetButton::setGlyph(Glyph glyph) {
    glyph_ = glyph;
    update();
}

void WidgetButton::swapGlyph(Glyph glyph, const WidgetControlKind& kind, const OverlayAnimation& animation) {
    // Asking again for the look already set returns early, so a repeated call neither restarts a
    // running swap nor fades a glyph into itself.
    if (glyph == glyph_ && kind.prominent == kind_.prominent && kind.base == kind_.base &&
        kind.hover == kind_.hover) {
        return;
    }
    oldGlyph_ = glyph_;
    oldKind_ = kind_;
    glyph_ = glyph;
    kind_ = kind;
    swap_.setImmediately(0);
    swap_.animateTo(1, animation, ticker_.now());
    ensureFrames();
    update();
}

WidgetButton::GlyphSwapLook WidgetButton::glyphSwapLook() const {
    const double t = std::clamp(swap_.value(ticker_.now()), 0.0, 1.0);
    if (t >= 1) return {};
    // With reduced motion the glyphs only cross-fade.
    const double shrink = reduceMotion_ ? 0 : 0.3;
    // A quarter of the way (t = 0.25) the old glyph has opacity 0.75 and scale 0.925, the new one
    // opacity 0.25 and scale 0.775.
    return {t, 1 - t, 1 - shrink * t, t, 1 - shrink * (1 - t)};
}

void WidgetButton::adoptLabelView(QWidget* view) { view->installEventFilter(this); }

// renderingLabel_ lets through the paint events that paintEvent() causes with its own render()
// calls; without it the filter would swallow those too and a scaled label would come out blank.
bool WidgetButton::eventFilter(QObject* watched, QEvent* event) {
    // While the button is scaled its label's views are drawn by the button, inside its scale (every frame of
    // the press repaints the whole button); their own paint would put them unscaled on top.
    if (event->type() == QEvent::Paint && !renderingLabel_ && pressScale() != 1 && watched != this) return true;
    return QAbstractButton::eventFilter(watched, event);
}

void WidgetButton::setColorScheme(ColorScheme scheme) {
    scheme_ = scheme;
    update();
}

void WidgetButton::setShapeSize(QSizeF size) {
    shape_ = size;
    setFixedSize(sizeHint());
    update();
}

void WidgetButton::setLeading(QWidget* leading) {
    // Only the call-to-action style has a row; for the others the view is not taken over and stays
    // with the caller.
    if (!row_) return;
    if (leading_) {
        row_->removeWidget(leading_);
        delete leading_;
    }
    leading_ = leading;
    if (leading_) {
        leading_->setParent(this);
        leading_->setAttribute(Qt::WA_TransparentForMouseEvents);
        adoptLabelView(leading_);
        row_->insertWidget(0, leading_, 0, Qt::AlignVCenter);
        leading_->show();
    }
    // The button's size is fixed, so it does not follow the row by itself when a view comes or
    // goes.
    setFixedSize(sizeHint());
}

void WidgetButton::setTitle(const QString& title) {
    if (!title_) return;
    title_->setText(title);
    setAccessibleName(title);
    setFixedSize(sizeHint());
}

QString WidgetButton::title() const { return title_ ? title_->text() : QString(); }

// Deletes the previous mark and places the new one once, from the size it has now, so a mark must
// be sized before it is passed in. In the 32-point logo circle a 20-point mark lands at 16 - 10 =
// 6 on both axes. Null just removes the mark.
void WidgetButton::setMark(QWidget* mark) {
    delete mark_;
    mark_ = mark;
    if (!mark_) return;
    mark_->setParent(this);
    mark_->setAttribute(Qt::WA_TransparentForMouseEvents);
    adoptLabelView(mark_);
    const QRectF r = shapeRect();
    mark_->move(static_cast<int>(std::lround(r.center().x() - mark_->width() / 2.0)),
                static_cast<int>(std::lround(r.center().y() - mark_->height() / 2.0)));
    mark_->show();
}

double WidgetButton::shapeMargin() const {
    switch (style_) {
        case Style::side: return WidgetGeometry::sideShadowRoom;
        case Style::closeBadge: return 6;
        default: return 0;
    }
}

QRectF WidgetButton::shapeRect() const {
    const double m = shapeMargin();
    if (style_ == Style::callToAction) return QRectF(0, 0, width(), 32);
    return QRectF(m, m, shape_.width(), shape_.height());
}

// The badge is 20 points plus a margin of 6 on each side, so 32; rounding up keeps a fractional
// shape from being cut off.
QSize WidgetButton::sizeHint() const {
    if (style_ == Style::callToAction) {
        const QSize row = row_ ? row_->sizeHint() : QSize();
        return QSize(row.width(), 32);
    }
    const double m = shapeMargin();
    return QSize(static_cast<int>(std::ceil(shape_.width() + 2 * m)),
                 static_cast<int>(std::ceil(shape_.height() + 2 * m)));
}

bool WidgetButton::event(QEvent* event) {
    if (showPlainToolTip(this, event)) return true;
    return QAbstractButton::event(event);
}

// Tests the pixel's centre instead of its corner, so opposite edges of the capsule are treated
// alike. Pixels in the widget's corners or shadow margin, outside the curve, take no press.
bool WidgetButton::hitButton(const QPoint& pos) const {
    return capsulePath(shapeRect()).contains(QPointF(pos) + QPointF(0.5, 0.5));
}

QRegion WidgetButton::hitRegion() const {
    // Row by row, the runs of pixels that hitButton takes.
    QRegion region;
    const QRect bounds = shapeRect().toAlignedRect();
    for (int y = bounds.top(); y <= bounds.bottom(); ++y) {
        int run = -1;
        // Goes one column past the right edge, where nothing counts as inside, so a run that
        // reaches the last column is still closed. For columns 0 to 31, x = 32 ends such a run
        // with width 32 - run.
        for (int x = bounds.left(); x <= bounds.right() + 1; ++x) {
            const bool in = x <= bounds.right() && hitButton(QPoint(x, y));
            if (in && run < 0) run = x;
            if (!in && run >= 0) {
                region += QRect(run, y, x - run, 1);
                run = -1;
            }
        }
    }
    return region;
}

void WidgetButton::mouseMoveEvent(QMouseEvent* event) {
    setHovered(hitButton(event->position().toPoint()));
    QAbstractButton::mouseMoveEvent(event);
}

void WidgetButton::leaveEvent(QEvent* event) {
    setHovered(false);
    QAbstractButton::leaveEvent(event);
}

// Puts each animated value at its resting end without animating, so the button does not reappear
// hovered, shrunk or in the middle of a swap. Clearing the id along with the cancel matters:
// ensureFrames() takes a nonzero id to mean that a callback is still registered.
void WidgetButton::hideEvent(QHideEvent* event) {
    QAbstractButton::hideEvent(event);
    hovered_ = false;
    hoverAmount_.setImmediately(0);
    scale_.setImmediately(1);
    swap_.setImmediately(1);
    if (frameId_) ticker_.cancel(frameId_);
    frameId_ = 0;
}

void WidgetButton::setHovered(bool hovered) {
    // Mouse moves come in a stream; without this return each one would start the hover animation
    // over.
    if (hovered == hovered_) return;
    hovered_ = hovered;
    hoverAmount_.animateTo(hovered ? 1 : 0, OverlayMotion::hover(), ticker_.now());
    ensureFrames();
    update();
}

void WidgetButton::pressChanged(bool pressed) {
    const double target = pressed && !reduceMotion_ ? 0.95 : 1;
    scale_.animateTo(target, pressed ? OverlayMotion::pressDown() : OverlayMotion::pressUp(), ticker_.now());
    ensureFrames();
    update();
}

// Registers at most one frame callback however many of the three values are moving. Call it after
// animateTo(), because the callback cancels itself as soon as it finds none of them animating. It
// asks for the repaint before that check, so the settled state is drawn too.
void WidgetButton::ensureFrames() {
    if (frameId_) return;
    frameId_ = ticker_.onFrames(this, [this](double now) {
        update();
        if (!hoverAmount_.isAnimating(now) && !scale_.isAnimating(now) && !swap_.isAnimating(now)) {
            ticker_.cancel(frameId_);
            frameId_ = 0;
        }
    });
}

double WidgetButton::pressScale() const { return scale_.value(ticker_.now()); }

// Gives the two ends that currentFill() blends between as the pointer comes and goes. Pressed is
// passed as false because currentFill() deals with the pressed colour itself.
QColor WidgetButton::restingFill(bool hovered) const {
    const OverlayPalette palette(scheme_);
    switch (style_) {
        case Style::logo:
            return hovered ? palette.neutralFill(1, palette.iconFill) : QColor(Qt::transparent);
        case Style::side:
            return hovered ? palette.neutralFill(1, palette.fallbackHover) : QColor(Qt::transparent);
        case Style::closeBadge: return palette.closeBadgeFill;
        default: return controlFill(kind_, palette, hovered, false);
    }
}

QColor WidgetButton::currentFill() const {
    const OverlayPalette palette(scheme_);
    // The pressed colour applies at once and wins over both the hover blend and a running glyph
    // swap.
    if ((style_ == Style::icon) && !kind_.prominent && isDown()) return palette.iconFillPressed;
    const double h = std::clamp(hoverAmount_.value(ticker_.now()), 0.0, 1.0);
    const QColor now = mixColors(restingFill(false), restingFill(true), h);
    const double t = std::clamp(swap_.value(ticker_.now()), 0.0, 1.0);
    if (t >= 1 || style_ != Style::icon) return now;
    // During a swap the hover blend is worked out for each kind separately and the two results are
    // then mixed, so the pointer can enter or leave midway without a jump in colour.
    const QColor before = mixColors(controlFill(oldKind_, palette, false, false),
                                    controlFill(oldKind_, palette, true, false), h);
    return mixColors(before, now, t);
}

void WidgetButton::paintEvent(QPaintEvent*) {
    const OverlayPalette palette(scheme_);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = shapeRect();
    const double s = pressScale();
    // Scales about the shape's centre instead of the widget's origin. For a 32-point circle at
    // 0.95 the left edge moves from 0 to 16 - 16 * 0.95 = 0.8, and the right edge moves in by as
    // much.
    p.translate(shape.center());
    p.scale(s, s);
    p.translate(-shape.center());
    const QPainterPath path = capsulePath(shape);
    switch (style_) {
        case Style::icon: {
            p.fillPath(path, currentFill());
            auto glyphColor = [&](const WidgetControlKind& k) { return k.prominent ? QColor(Qt::white) : palette.text(); };
            const GlyphSwapLook swap = glyphSwapLook();
            auto drawScaled = [&](Glyph g, const QColor& color, double opacity, double scale) {
                if (opacity <= 0) return;
                p.save();
                p.setOpacity(p.opacity() * opacity);
                p.translate(shape.center());
                p.scale(scale, scale);
                p.translate(-shape.center());
                drawGlyph(p, g, 11, shape.center(), color);
                p.restore();
            };
            if (swap.progress < 1) drawScaled(oldGlyph_, glyphColor(oldKind_), swap.oldOpacity, swap.oldScale);
            drawScaled(glyph_, glyphColor(kind_), swap.newOpacity, swap.newScale);
            break;
        }
        case Style::callToAction:
        case Style::logo: {
            p.fillPath(path, currentFill());
            // Must stay the counterpart of the test in eventFilter(): at exactly 1 the views paint
            // themselves, at any other scale they are drawn here. If the two disagreed, the label
            // would be drawn twice or not at all.
            if (s == 1) break;
            // The label's views, inside the same scale (their own paint is held back meanwhile).
            renderingLabel_ = true;
            // Views that were not set are null and skipped. Each is drawn at its own position in
            // the button, which the painter's scale then moves along with the shape.
            for (QWidget* view : {leading_, static_cast<QWidget*>(title_), mark_}) {
                if (view && view->isVisible()) view->render(&p, view->pos(), QRegion(), QWidget::DrawChildren);
            }
            renderingLabel_ = false;
            break;
        }
        case Style::side:
            // The order is the layering: the surface lies at the back, the hover fill tints it,
            // and the glyph and edges stay untinted on top.
            surface_.paintBehind(p, shape, palette, devicePixelRatioF());
            p.fillPath(path, currentFill());
            drawGlyph(p, glyph_, 13, shape.center(), palette.text(), GlyphWeight::medium);
            WidgetSurface::paintEdges(p, shape, palette);
            break;
        case Style::closeBadge: {
            const double m = shapeMargin();
            const QImage shadow = capsuleShadow(shape.size(), palette.closeBadgeShadow, 3, devicePixelRatioF(), m);
            p.drawImage(QPointF(0, 2), shadow);
            p.fillPath(path, palette.closeBadgeFill);
            p.setPen(QPen(palette.closeBadgeEdge, 0.5));
            p.drawPath(path);
            drawGlyph(p, Glyph::xmark, 8, shape.center(), palette.closeBadgeGlyph, GlyphWeight::bold);
            break;
        }
    }
}

WidgetMenuButton::WidgetMenuButton(OverlayTicker& ticker, QWidget* parent)
    : WidgetButton(ticker, Style::side, parent) {
    setShapeSize(QSizeF(32, 32));
    setGlyph(Glyph::ellipsis);
    setToolTip("More options");
    setAccessibleName("More options");
    setObjectName("More options");
    connect(this, &QAbstractButton::clicked, this, [this] { present(); });
}

WidgetMenuButton::~WidgetMenuButton() {
    // The menu has no parent that would delete it. The guarded pointer is null if the menu has
    // already closed and deleted itself.
    if (menu_) menu_->deleteLater();
}

namespace {

// The toolkit is made without the desktop's theme (ToolkitApplication), so its menus would always come in
// its own light colours; the menu follows the overlay's light or dark appearance instead, as the
// desktop's own menus do.
QPalette menuPalette(ColorScheme scheme) {
    QPalette palette = QApplication::palette();
    if (scheme == ColorScheme::light) return palette;
    const QColor surface(45, 45, 48), base(30, 30, 32), text(236, 236, 236), muted(128, 128, 132);
    const QColor highlight(10, 132, 255);
    for (const auto role : {QPalette::Window, QPalette::Button, QPalette::AlternateBase, QPalette::ToolTipBase})
        palette.setColor(role, surface);
    palette.setColor(QPalette::Base, base);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText,
                            QPalette::BrightText, QPalette::HighlightedText})
        palette.setColor(role, text);
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::Light, surface.lighter(150));
    palette.setColor(QPalette::Midlight, surface.lighter(125));
    palette.setColor(QPalette::Mid, surface.darker(125));
    palette.setColor(QPalette::Dark, surface.darker(150));
    palette.setColor(QPalette::Shadow, Qt::black);
    // Has to follow the loop above: setColor() without a group sets the role for all groups, the
    // disabled one included, and would overwrite the muted text.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, muted);
    return palette;
}

}  // namespace

void WidgetMenuButton::closeMenu() {
    if (menu_) menu_->close();
}

void WidgetMenuButton::present() {
    closeMenu();
    // A window of its own (no parent), so it is never clipped by the panel; it deletes itself when closed.
    auto* menu = new QMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setPalette(menuPalette(colorScheme()));
    for (const WidgetMenuItem& item : items_) {
        // A single "&" in a title (an app's name may have one) would mark the next letter as a shortcut key
        // and vanish; doubled, it shows as itself.
        QString shown = item.title;
        shown.replace('&', "&&");
        QAction* action = menu->addAction(shown);
        // The action is copied into the handler, so replacing the items while the menu is open
        // does not change what its entries run. An item without an action just closes the menu.
        connect(action, &QAction::triggered, menu, [run = item.action] {
            if (run) run();
        });
    }
    menu_ = menu;
    const QRectF shape = shapeRect();
    // popup() returns at once instead of waiting for a choice, so the menu must live on the heap
    // and remove itself on closing.
    menu->popup(mapToGlobal(QPointF(shape.left(), shape.bottom() + 6)).toPoint());
}

}  // namespace pill
