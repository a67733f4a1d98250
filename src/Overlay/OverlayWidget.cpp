#include "Overlay/OverlayWidget.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "Overlay/DragHandle.h"
#include "Overlay/MotionPresence.h"
#include "Overlay/OverlayMotion.h"
#include "Overlay/WidgetControls.h"
#include "Overlay/WidgetTransition.h"
#include "Services/OverlayLayoutPreferencesStore.h"

namespace pill {

// What lies in front of the row: the countdown bar (cut by the capsule's ends) and the two hairlines.
class OverlayWidget::Front final : public QWidget {
public:
    explicit Front(OverlayWidget* owner) : QWidget(owner), owner_(owner) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const OverlayPalette palette(owner_->scheme_);
        const QRectF capsule = owner_->capsuleRect();
        if (auto bar = owner_->countdownRect()) {
            p.save();
            p.setClipPath(capsulePath(capsule));
            p.fillRect(*bar, owner_->countdownColor());
            p.restore();
        }
        WidgetSurface::paintEdges(p, capsule, palette);
    }

private:
    OverlayWidget* owner_;
};

OverlayWidget::OverlayWidget(const OverlayWidgetEnvironment& environment, QWidget* parent)
    : QWidget(parent),
      ticker_(environment.ticker),
      layoutStore_(environment.layoutStore),
      scheme_(environment.scheme),
      reduceMotion_(environment.reduceMotion) {
    setAttribute(Qt::WA_TranslucentBackground);
    handle_ = new DragHandle(environment.screens, this);
    handle_->setDragTooltip("Drag to move");
    handle_->onDragEnded = [this](double left, double top) { layoutStore_.updatePosition(left, top); };
    front_ = new Front(this);
    badge_ = new WidgetButton(ticker_, WidgetButton::Style::closeBadge, this);
    badge_->setToolTip("Hide");
    badge_->setAccessibleName("Hide widget");
    badge_->setObjectName("Hide widget");
    badge_->setColorScheme(scheme_);
    badge_->setReduceMotion(reduceMotion_);
    badge_->hide();
    badgePresence_ = new MotionPresence(badge_, ticker_);
    connect(badge_, &QAbstractButton::clicked, this, [this] {
        if (onClose_) onClose_();
    });
    relayout();
}

OverlayWidget::~OverlayWidget() = default;

void OverlayWidget::setContent(QWidget* content) {
    if (content == content_) return relayout();
    delete content_;
    content_ = content;
    if (content_) {
        content_->setParent(handle_);
        content_->installEventFilter(this);
        content_->show();
    }
    relayout();
}

void OverlayWidget::setSide(QWidget* side, double margin) {
    delete side_;  // its presence is its child
    sidePresence_ = nullptr;
    side_ = side;
    sideMargin_ = margin;
    sideWanted_ = false;
    if (side_) {
        side_->setParent(this);
        side_->hide();
        sidePresence_ = new MotionPresence(side_, ticker_);
        side_->installEventFilter(this);
    }
    relayout();
    updateSlots(false);
}

void OverlayWidget::setAxis(WidgetAxis axis) {
    if (axis == axis_) return;
    axis_ = axis;
    // The side item leaves at once, with no animation, and comes back in its new place 0.25 s later;
    // every change arms its own return, and the first one due brings it back.
    sideTucked_ = true;
    if (side_ && sideWanted_) {
        side_->hide();
        delete sidePresence_;
        sidePresence_ = new MotionPresence(side_, ticker_);
        sideWanted_ = false;
    }
    ticker_.after(tuckSeconds, this, [this] {
        sideTucked_ = false;
        updateSlots(true);
    });
    relayout();
    updateSlots(false);
}

void OverlayWidget::setInitialAxis(WidgetAxis axis) {
    axis_ = axis;
    relayout();
}

void OverlayWidget::setSidePlacement(WidgetSidePlacement placement) {
    placement_ = placement;
    relayout();
}

void OverlayWidget::setDragTooltip(const QString& tooltip) { handle_->setDragTooltip(tooltip); }
QString OverlayWidget::dragTooltip() const { return handle_->toolTip(); }

void OverlayWidget::setCountdown(std::optional<double> countdown) {
    if (countdown == countdown_) return;
    countdown_ = countdown;
    front_->update();
}

void OverlayWidget::setCountdownColor(std::optional<QColor> color) {
    countdownColor_ = color;
    front_->update();
}

void OverlayWidget::setOnClose(std::function<void()> onClose) {
    onClose_ = std::move(onClose);
    updateSlots(true);
}

void OverlayWidget::setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    updateSlots(true);
}

void OverlayWidget::setColorScheme(ColorScheme scheme) {
    scheme_ = scheme;
    badge_->setColorScheme(scheme);
    if (auto* button = qobject_cast<WidgetButton*>(side_)) button->setColorScheme(scheme);
    update();
    front_->update();
}

void OverlayWidget::setReduceMotion(bool reduce) {
    reduceMotion_ = reduce;
    badge_->setReduceMotion(reduce);
    if (auto* button = qobject_cast<WidgetButton*>(side_)) button->setReduceMotion(reduce);
}

QRectF OverlayWidget::capsuleRect() const { return QRectF(QPointF(canvasMargin, canvasMargin), capsule_); }

QColor OverlayWidget::countdownColor() const {
    return countdownColor_.value_or(OverlayPalette(scheme_).accent);
}

std::optional<QRectF> OverlayWidget::countdownRect() const {
    const QRectF capsule = capsuleRect();
    const auto width = WidgetGeometry::countdownWidth(countdown_, capsule.width());
    if (!width) return std::nullopt;
    return QRectF(capsule.left(), capsule.bottom() - WidgetGeometry::countdownHeight, *width,
                  WidgetGeometry::countdownHeight);
}

Rect OverlayWidget::hotRect() const {
    const QRectF capsule = capsuleRect();
    const QPoint origin = mapTo(window(), QPoint(0, 0));
    const Rect frame{capsule.x() + origin.x(), capsule.y() + origin.y(), capsule.width(), capsule.height()};
    return WidgetGeometry::hotRect(frame, hasSide(), placement_);
}

WidgetSize OverlayWidget::capsuleSize() const { return WidgetSize{capsule_.width(), capsule_.height()}; }

void OverlayWidget::relayout() {
    const QSize content = content_ ? content_->sizeHint().expandedTo(content_->minimumSizeHint()) : QSize();
    const double t = WidgetGeometry::thickness;
    capsule_ = axis_ == WidgetAxis::horizontal ? QSizeF(std::max<double>(content.width(), t), t)
                                               : QSizeF(t, std::max<double>(content.height(), t));
    const QRectF capsule = capsuleRect();
    const bool trailing = hasSide() && placement_ == WidgetSidePlacement::trailing;
    const bool bottom = hasSide() && placement_ == WidgetSidePlacement::bottom;
    const int w = static_cast<int>(std::ceil(capsule_.width())) + 2 * canvasMargin +
                  (trailing ? static_cast<int>(WidgetGeometry::trailingSideReach) : 0);
    const int h = static_cast<int>(std::ceil(capsule_.height())) + 2 * canvasMargin +
                  (bottom ? static_cast<int>(WidgetGeometry::bottomSideReach) : 0);
    setFixedSize(w, h);
    handle_->setGeometry(capsule.toRect());
    if (content_) {
        content_->resize(axis_ == WidgetAxis::horizontal ? QSize(handle_->width(), content.height())
                                                         : QSize(content.width(), handle_->height()));
        content_->move((handle_->width() - content_->width()) / 2, (handle_->height() - content_->height()) / 2);
    }
    front_->setGeometry(rect());
    front_->raise();
    if (side_) {
        const QSizeF shape(side_->width() - 2 * sideMargin_, side_->height() - 2 * sideMargin_);
        QPointF at = placement_ == WidgetSidePlacement::bottom
                         ? QPointF(capsule.center().x() - shape.width() / 2,
                                   capsule.bottom() + WidgetGeometry::bottomSideGap)
                         : QPointF(capsule.right() + WidgetGeometry::trailingSideGap,
                                   capsule.center().y() - shape.height() / 2);
        at -= QPointF(sideMargin_, sideMargin_);
        side_->move(at.toPoint());
        side_->raise();
    }
    const double badgeMargin = badge_->shapeMargin();
    badge_->move((capsule.topLeft() + QPointF(WidgetGeometry::badgeOffset - badgeMargin,
                                              WidgetGeometry::badgeOffset - badgeMargin))
                     .toPoint());
    badge_->raise();
    update();
    report();
}

void OverlayWidget::updateSlots(bool animated) {
    const bool wantSide = WidgetGeometry::sideSlotShown(hasSide(), hovered_, sideTucked_);
    if (side_ && wantSide != sideWanted_) {
        sideWanted_ = wantSide;
        const auto edge = placement_ == WidgetSidePlacement::bottom ? WidgetTransition::Edge::bottom
                                                                    : WidgetTransition::Edge::trailing;
        const WidgetTransition transition = WidgetTransition::sideButton(edge, reduceMotion_);
        if (wantSide) sidePresence_->insert(transition);
        else if (animated) sidePresence_->remove(transition);
        else side_->hide();
    }
    const bool wantBadge = WidgetGeometry::closeBadgeShown(static_cast<bool>(onClose_), hovered_);
    if (wantBadge != badgeWanted_) {
        badgeWanted_ = wantBadge;
        const WidgetTransition transition = WidgetTransition::closeBadge(reduceMotion_);
        if (wantBadge) badgePresence_->insert(transition);
        else badgePresence_->remove(transition);
    }
}

void OverlayWidget::report() {
    const auto now = std::make_pair(hotRect(), capsuleSize());
    if (lastReport_ && *lastReport_ == now) return;
    lastReport_ = now;
    if (onReport) onReport(now.first, now.second);
}

void OverlayWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    surface_.paintBehind(p, capsuleRect(), OverlayPalette(scheme_), devicePixelRatioF());
}

void OverlayWidget::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    report();
}

void OverlayWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    report();
}

bool OverlayWidget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::LayoutRequest && (watched == content_ || watched == side_)) relayout();
    return QWidget::eventFilter(watched, event);
}

}  // namespace pill
