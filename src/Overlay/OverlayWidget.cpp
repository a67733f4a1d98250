#include "Overlay/OverlayWidget.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHideEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QShowEvent>

#include <cmath>
#include <memory>

#include "Overlay/DragHandle.h"
#include "Overlay/MotionPresence.h"
#include "Overlay/OverlayMotion.h"
#include "Overlay/WidgetGeometry.h"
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
            // Cut by the capsule's round ends, with smooth edges (a clip path would cut them hard).
            QPainterPath barPath;
            barPath.addRect(*bar);
            p.fillPath(capsulePath(capsule).intersected(barPath), owner_->countdownColor());
        }
        WidgetSurface::paintEdges(p, capsule, palette);
    }

private:
    OverlayWidget* owner_;
};

// The old row as it last looked, fading out in front of the capsule while the new row comes in.
class OverlayWidget::Ghost final : public QWidget {
public:
    Ghost(const QPixmap& picture, QWidget* parent) : QWidget(parent), picture_(picture) {
        setObjectName("previousContent");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
        resize((QSizeF(picture.size()) / picture.devicePixelRatio()).toSize());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawPixmap(0, 0, picture_);
    }

private:
    QPixmap picture_;
};

// Where the close badge takes the pointer: its circle only. The badge is drawn in a square that keeps room for
// its shadow, and that room lies over the capsule's corner, where a press or the hover belongs to what is
// under it (the logo button, the drag surface). The toolkit gives a press to the widget whose rectangle holds
// it, so the drawn badge takes no pointer events and this widget, which lies over it, draws nothing and is
// masked to the circle, hands the badge what reaches it.
class OverlayWidget::BadgeHitArea final : public QWidget {
public:
    BadgeHitArea(WidgetButton* badge, QWidget* parent) : QWidget(parent), badge_(badge) {
        setObjectName("closeBadgeHitArea");
        setCursor(badge->cursor());
        setMask(badge->hitRegion());
        // The badge's hover follows moves without a button held, which reach only a widget that tracks them.
        setMouseTracking(true);
    }

protected:
    bool event(QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::Leave:
            case QEvent::ToolTip: {
                // Both have the same rectangle, so positions need no mapping.
                const std::unique_ptr<QEvent> forwarded(event->clone());
                QCoreApplication::sendEvent(badge_, forwarded.get());
                event->setAccepted(forwarded->isAccepted());
                return true;
            }
            default: return QWidget::event(event);
        }
    }

private:
    WidgetButton* badge_;
};

namespace {

QRegion capsuleRegion(const QRect& r) {
    return QRegion(capsulePath(QRectF(r)).toFillPolygon().toPolygon());
}

bool isGhost(QObject* o) { return o->objectName() == QLatin1String("previousContent"); }

}  // namespace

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
    front_->setGeometry(rect());
    badge_ = new WidgetButton(ticker_, WidgetButton::Style::closeBadge, this);
    badge_->setToolTip("Hide");
    badge_->setAccessibleName("Hide widget");
    badge_->setObjectName("Hide widget");
    badge_->setColorScheme(scheme_);
    badge_->setReduceMotion(reduceMotion_);
    badge_->setAttribute(Qt::WA_TransparentForMouseEvents);
    badge_->hide();
    badge_->installEventFilter(this);
    badgeHitArea_ = new BadgeHitArea(badge_, this);
    badgeHitArea_->hide();
    badgePresence_ = new MotionPresence(badge_, ticker_);
    connect(badge_, &QAbstractButton::clicked, this, [this] {
        if (onClose_) onClose_();
    });
    relayout();
}

OverlayWidget::~OverlayWidget() {
    if (layoutFrames_) ticker_.cancel(layoutFrames_);
}

void OverlayWidget::setContent(QWidget* content) {
    if (content == content_) return relayout();
    delete content_;  // its motion is its child
    contentPresence_ = nullptr;
    content_ = content;
    if (content_) {
        content_->setParent(handle_);
        content_->installEventFilter(this);
        content_->show();
        for (auto* button : content_->findChildren<WidgetButton*>()) button->setReduceMotion(reduceMotion_);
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
        // Under the drag handle: where the room kept for its shadow lies over the capsule, presses reach
        // the capsule's row, not the side item.
        side_->stackUnder(handle_);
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
    const auto id = std::make_shared<OverlayTicker::Id>(0);
    *id = ticker_.after(tuckSeconds, this, [this, id] {
        std::erase(tuckReturns_, *id);
        sideTucked_ = false;
        updateSlots(true);
    });
    tuckReturns_.push_back(*id);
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

void OverlayWidget::startLeaving() {
    if (leaving_) return;
    leaving_ = true;
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // A press that began before keeps its control's grab, so its release would still act. Disabled, a pressed
    // button lets go at once without acting (and springs back), and no event reaches the controls any more:
    // nothing re-arms the press before the release. The drag surface ends its press itself.
    setEnabled(false);
    startedLeaving();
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
    if (content_) {
        for (auto* button : content_->findChildren<WidgetButton*>()) button->setReduceMotion(reduce);
    }
    badge_->setReduceMotion(reduce);
    if (auto* button = qobject_cast<WidgetButton*>(side_)) button->setReduceMotion(reduce);
}

QSizeF OverlayWidget::shownCapsule() const {
    const double now = ticker_.now();
    return QSizeF(shownWidth_.value(now), shownHeight_.value(now));
}

QRectF OverlayWidget::capsuleRect() const {
    const QSizeF shown = shownCapsule();
    return QRectF(QPointF(std::round((width() - shown.width()) / 2), canvasMargin), shown);
}

QRectF OverlayWidget::layoutCapsuleRect() const {
    return QRectF(QPointF(std::round((width() - capsule_.width()) / 2), canvasMargin), capsule_);
}

QMargins OverlayWidget::chromeMargins() const {
    const QSizeF shape = side_ ? QSizeF(side_->width() - 2 * sideMargin_, side_->height() - 2 * sideMargin_) : QSizeF();
    const WidgetGeometry::ChromeMargins m =
        WidgetGeometry::chromeMargins(hasSide(), placement_, WidgetSize{shape.width(), shape.height()});
    const int across = static_cast<int>(std::ceil(m.horizontal));
    return QMargins(across, canvasMargin, across, static_cast<int>(std::ceil(m.bottom)));
}

void OverlayWidget::moveCapsuleTo(QPoint topLeft) { move(topLeft - layoutCapsuleRect().topLeft().toPoint()); }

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
    const QRectF capsule = layoutCapsuleRect();
    const QPoint origin = mapTo(window(), QPoint(0, 0));
    const Rect frame{capsule.x() + origin.x(), capsule.y() + origin.y(), capsule.width(), capsule.height()};
    return WidgetGeometry::hotRect(frame, hasSide(), placement_);
}

QRegion OverlayWidget::opaqueRegion() const {
    QRegion region = capsuleRegion(capsuleRect().toAlignedRect());
    const auto add = [&](const QWidget* item, double margin) {
        if (!item || !item->isVisible()) return;
        const QRectF shape = QRectF(item->geometry()).adjusted(margin, margin, -margin, -margin);
        if (!shape.isEmpty()) region += capsuleRegion(shape.toAlignedRect());
    };
    add(side_, sideMargin_);
    add(badge_, badge_->shapeMargin());
    return region;
}

WidgetSize OverlayWidget::capsuleSize() const { return WidgetSize{capsule_.width(), capsule_.height()}; }

void OverlayWidget::relayout() {
    const QSize content = content_ ? content_->sizeHint().expandedTo(content_->minimumSizeHint()) : QSize();
    const double t = WidgetGeometry::thickness;
    capsule_ = axis_ == WidgetAxis::horizontal ? QSizeF(std::max<double>(content.width(), t), t)
                                               : QSizeF(t, std::max<double>(content.height(), t));
    const double now = ticker_.now();
    if (layoutFrames_ && !holdShown_) {
        const OverlayAnimation& animation = OverlayMotion::orReduced(OverlayMotion::layout(), reduceMotion_);
        if (shownWidth_.target() != capsule_.width()) shownWidth_.animateTo(capsule_.width(), animation, now);
        if (shownHeight_.target() != capsule_.height()) shownHeight_.animateTo(capsule_.height(), animation, now);
    } else if (!holdShown_) {
        shownWidth_.setImmediately(capsule_.width());
        shownHeight_.setImmediately(capsule_.height());
    }
    // While the capsule moves between two sizes the widget holds both (and a spring's overshoot).
    QSizeF box = capsule_;
    if (layoutFrames_ || holdShown_) box = box.expandedTo(animationFrom_) + QSizeF(8, 8);
    const QMargins m = chromeMargins();
    const QSize size(static_cast<int>(std::ceil(box.width())) + m.left() + m.right(),
                     static_cast<int>(std::ceil(box.height())) + m.top() + m.bottom());
    if (size != this->size()) {
        // The capsule's centre across stays where it is (its top edge does anyway).
        const QPoint at = pos();
        const int dx = (size.width() - width()) / 2;
        setFixedSize(size);
        if (isVisible()) move(at.x() - dx, at.y());
        front_->setGeometry(rect());
    }
    if (content_) {
        content_->resize(axis_ == WidgetAxis::horizontal
                             ? QSize(static_cast<int>(std::ceil(capsule_.width())), content.height())
                             : QSize(content.width(), static_cast<int>(std::ceil(capsule_.height()))));
    }
    placeChrome();
    report();
}

void OverlayWidget::placeChrome() {
    const QRectF capsule = capsuleRect();
    handle_->setGeometry(capsule.toRect());
    if (handle_->size() != handleSize_) {
        // The handle and the row inside it end at the capsule's outline.
        handleSize_ = handle_->size();
        handle_->setMask(capsuleRegion(handle_->rect()));
    }
    auto centre = [this](QWidget* w) {
        w->move((handle_->width() - w->width()) / 2, (handle_->height() - w->height()) / 2);
    };
    if (content_) centre(content_);
    for (QObject* child : handle_->children()) {
        if (isGhost(child)) centre(static_cast<QWidget*>(child));
    }
    front_->raise();
    front_->update();
    if (side_) {
        const QSizeF shape(side_->width() - 2 * sideMargin_, side_->height() - 2 * sideMargin_);
        QPointF at = placement_ == WidgetSidePlacement::bottom
                         ? QPointF(capsule.center().x() - shape.width() / 2,
                                   capsule.bottom() + WidgetGeometry::bottomSideGap)
                         : QPointF(capsule.right() + WidgetGeometry::trailingSideGap,
                                   capsule.center().y() - shape.height() / 2);
        at -= QPointF(sideMargin_, sideMargin_);
        side_->move(at.toPoint());
        side_->stackUnder(handle_);
    }
    const double badgeMargin = badge_->shapeMargin();
    badge_->move((capsule.topLeft() + QPointF(WidgetGeometry::badgeOffset - badgeMargin,
                                              WidgetGeometry::badgeOffset - badgeMargin))
                     .toPoint());
    badge_->raise();
    badgeHitArea_->setGeometry(badge_->geometry());
    badgeHitArea_->raise();
    update();
}

void OverlayWidget::animateLayout(const std::function<void()>& change) {
    const QSizeF from = shownCapsule();
    if (content_ && isVisible()) {
        // The old row, as it looks now, leaves through the content transition.
        // Its own drawing only, on transparency (a grab would paint the window's background behind it).
        const double dpr = devicePixelRatioF();
        QPixmap picture((QSizeF(content_->size()) * dpr).toSize());
        picture.setDevicePixelRatio(dpr);
        picture.fill(Qt::transparent);
        content_->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        auto* ghost = new Ghost(picture, handle_);
        ghost->stackUnder(content_);
        ghost->show();
        auto* presence = new MotionPresence(ghost, ticker_);
        presence->remove(WidgetTransition::widgetContent(reduceMotion_), [ghost] { ghost->deleteLater(); });
    }
    animationFrom_ = from;
    holdShown_ = true;
    change();
    holdShown_ = false;
    const OverlayAnimation& animation = OverlayMotion::orReduced(OverlayMotion::layout(), reduceMotion_);
    const double now = ticker_.now();
    shownWidth_.animateTo(capsule_.width(), animation, now);
    shownHeight_.animateTo(capsule_.height(), animation, now);
    if (!layoutFrames_) layoutFrames_ = ticker_.onFrames(this, [this](double t) { layoutFrame(t); });
    if (content_ && isVisible()) {
        if (!contentPresence_) contentPresence_ = new MotionPresence(content_, ticker_);
        contentPresence_->replay(WidgetTransition::widgetContent(reduceMotion_));
    }
    relayout();
}

void OverlayWidget::layoutFrame(double now) {
    if (shownWidth_.isAnimating(now) || shownHeight_.isAnimating(now)) return placeChrome();
    ticker_.cancel(layoutFrames_);
    layoutFrames_ = 0;
    relayout();  // down to the capsule's own size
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
    if (event->spontaneous() || onScreen_) return;
    onScreen_ = true;
    appeared();
}

void OverlayWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hidden widget keeps nothing moving: a layout change in flight ends where it was going.
    for (OverlayTicker::Id id : tuckReturns_) ticker_.cancel(id);
    tuckReturns_.clear();
    sideTucked_ = false;
    const QObjectList children = handle_->children();  // a copy: deleting changes the list
    for (QObject* child : children) {
        if (isGhost(child)) delete child;
    }
    if (contentPresence_) contentPresence_->finish();
    if (layoutFrames_) {
        // Only what is drawn changes: the widget keeps its size (and reports nothing, since hiding also
        // happens while it is being destroyed) until its next layout.
        ticker_.cancel(layoutFrames_);
        layoutFrames_ = 0;
        shownWidth_.setImmediately(capsule_.width());
        shownHeight_.setImmediately(capsule_.height());
        placeChrome();
    }
    // Only the widget itself hidden is its leaving; the panel ordered out hides it along with the panel.
    if (event->spontaneous() || isVisibleTo(window())) return;
    onScreen_ = false;
    left();
}

bool OverlayWidget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::LayoutRequest && (watched == content_ || watched == side_)) relayout();
    // The badge's hit area is there exactly while the badge is (it comes and goes with its transition).
    if (watched == badge_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
        badgeHitArea_->setVisible(!badge_->isHidden());
    return QWidget::eventFilter(watched, event);
}

}  // namespace pill
