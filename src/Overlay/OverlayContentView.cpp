/*
 * Keeps the overlay's screens in step with the presentation store. Each change arrives in
 * present(), which updates the current screen, replaces it, or sends the whole widget away;
 * entries_ holds the live screens, oldest first, including those still playing their removal.
 * Screens report geometry changes to refreshReports(), which merges them into one size and one hot
 * rectangle and then re-evaluates hover. Hover thus depends on both the last pointer position and
 * the merged rectangle. Button presses go straight from the screens to OverlayActions.
 */
#include "Overlay/OverlayContentView.h"

#include <QEvent>

#include <cmath>

#include "Overlay/DragHandle.h"
#include "Overlay/MotionPresence.h"
#include "Overlay/OverlayActions.h"
#include "Overlay/OverlayViews/PromptOverlayView.h"
#include "Overlay/OverlayViews/RecordingOverlayView.h"
#include "Overlay/OverlayViews/StatusOverlayView.h"
#include "Overlay/OverlayWidget.h"
#include "Overlay/WidgetTransition.h"
#include "Services/OverlayLayoutPreferencesStore.h"
#include "Services/OverlayStateStore.h"

namespace pill {

namespace {

using Kind = OverlayPresentation::Kind;

std::optional<QString> toQString(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return QString::fromStdString(*s);
}

// Half-open on the right and bottom edges; the null rectangle contains no point.
bool contains(const Rect& r, const QPointF& p) {
    if (WidgetGeometry::isNull(r)) return false;
    return p.x() >= r.minX() && p.x() < r.maxX() && p.y() >= r.minY() && p.y() < r.maxY();
}

}  // namespace

OverlayContentView::OverlayContentView(OverlayActions& actions, OverlayStateStore& overlayStateStore,
                                       OverlayLayoutPreferencesStore& layoutStore, OverlayTicker& ticker,
                                       std::shared_ptr<OverlayScreens> screens, DesktopAppearance appearance,
                                       QWidget* parent, OverlayCountdowns countdowns)
    : QWidget(parent),
      actions_(actions),
      store_(overlayStateStore),
      layoutStore_(layoutStore),
      ticker_(ticker),
      screens_(std::move(screens)),
      appearance_(appearance),
      countdowns_(countdowns),
      holder_(new QWidget(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName("overlayRoot");
    holder_->setAttribute(Qt::WA_TranslucentBackground);
    holder_->setObjectName("widgetHolder");
    holder_->setGeometry(rect());
    // present() reads the holder's hidden flag as "no widget is showing", so it has to start out
    // hidden.
    holder_->hide();
    // Must exist before the first present(), which uses it on every path that shows a screen.
    presence_ = new MotionPresence(holder_, ticker_);

    presentationSubscription_ =
        store_.presentation.subscribe([this](const OverlayPresentation& p) { present(p); });
    // Both kinds are checked because a prompt that leaves with the whole widget is not marked as
    // leaving and is still current(); once the presentation is hidden, its name must not change.
    appNameSubscription_ = store_.promptTriggeringApp.subscribe([this](const std::optional<std::string>& name) {
        if (Entry* e = current(); e && e->kind == Kind::prompt && presentation_.kind() == Kind::prompt)
            static_cast<PromptOverlayView*>(e->widget.data())->setAppName(toQString(name));
    });
    // Goes to every live recording screen, including one that is leaving, since it is still drawn.
    phaseSubscription_ = actions_.phase().subscribe([this](const MarletPhase& phase) {
        for (Entry& e : entries_)
            if (e.kind == Kind::recording && e.widget)
                static_cast<RecordingOverlayView*>(e.widget.data())->setPaused(phase.isPaused());
    });
    // Shows what the store already holds, so the view does not wait for the next change.
    present(store_.presentation.get());
}

// The screens are descendants of this widget and are deleted by QWidget's destructor, after this
// class's members are gone. Callbacks and event filters that lead back here must therefore be cut
// now, or a late report would reach a half-destroyed view.
OverlayContentView::~OverlayContentView() {
    if (hoverExitTask_) ticker_.cancel(hoverExitTask_);
    presentationSubscription_.cancel();
    appNameSubscription_.cancel();
    phaseSubscription_.cancel();
    for (Entry& e : entries_) {
        if (!e.widget) continue;
        e.widget->onReport = nullptr;
        e.widget->removeEventFilter(this);
        if (auto* handle = e.widget->dragHandle()) {
            handle->onPressed = nullptr;
            handle->onReleased = nullptr;
        }
    }
}

// Ends the three sources of change and tells the recording screens to stop as well; the entries
// and their widgets stay as they are.
void OverlayContentView::abandon() {
    presentationSubscription_.cancel();
    appNameSubscription_.cancel();
    phaseSubscription_.cancel();
    for (Entry& e : entries_)
        if (e.kind == Kind::recording && e.widget) static_cast<RecordingOverlayView*>(e.widget.data())->abandon();
}

// Searches from the newest entry, since new screens are appended. Screens replaced by another are
// skipped, but those leaving with the whole widget are not flagged and are still found.
OverlayContentView::Entry* OverlayContentView::current() {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (!it->leaving && it->widget) return &*it;
    return nullptr;
}

const OverlayContentView::Entry* OverlayContentView::current() const {
    return const_cast<OverlayContentView*>(this)->current();
}

OverlayWidget* OverlayContentView::currentScreen() const {
    const Entry* e = current();
    return e ? e->widget.data() : nullptr;
}

// Leaving screens count too, so a press that began on a screen is still seen after that screen has
// been replaced.
bool OverlayContentView::isDragSurfacePressed() const {
    for (const Entry& e : entries_) {
        if (!e.widget) continue;
        if (const DragHandle* handle = e.widget->dragHandle(); handle && handle->isPressed()) return true;
    }
    return false;
}

// Takes one of three paths: hidden starts the removal of the whole widget, the same kind updates
// the current screen, and anything else adds a new screen. presentation_ is stored first because
// refreshReports() reads it.
void OverlayContentView::present(const OverlayPresentation& presentation) {
    presentation_ = presentation;
    const bool reduce = appearance_.reduceMotion;
    if (presentation.kind() == Kind::hidden) {
        // The widget leaves as a whole; its screens live until the removal has played, but act no more.
        for (Entry& e : entries_)
            if (e.widget) e.widget->startLeaving();
        // With no entries there is nothing to play out, as when the view starts hidden.
        if (!entries_.empty()) presence_->remove(WidgetTransition::widgetPresence(reduce), [this] { dropAll(); });
        // The presentation is hidden by now, so this reports the null rectangle and an empty size
        // at once, while the removal is still being drawn.
        refreshReports();
        return;
    }
    Entry* e = current();
    // A screen that comes back while the whole widget leaves is a new appearance: the old screen goes on
    // leaving and a new one starts afresh, whatever the old one had counted or begun.
    if (e && e->kind == presentation.kind() && !presence_->isRemoving()) {
        updateInPlace(*e, presentation);
    } else {
        // isHidden() reads the holder's own flag, unlike isVisible(), which would also be false
        // while a parent window is not yet shown.
        const bool widgetShown = !holder_->isHidden();
        if (widgetShown && e) {
            e->leaving = true;
            e->widget->startLeaving();
            // The screen may be destroyed before its removal ends; the guarded pointer is then
            // null, and dropScreen() merely clears dead entries.
            QPointer<OverlayWidget> old = e->widget;
            e->presence->remove(WidgetTransition::widgetContent(reduce), [this, old] { dropScreen(old); });
        } else if (!widgetShown) {
            // Nothing is on screen to animate, so leftover entries go at once.
            dropAll();
        }
        // Shared between the entry and the screen's buttons: updateInPlace() writes through it,
        // and a button reads the new value.
        auto shown = std::make_shared<OverlayPresentation>(presentation);
        OverlayWidget* screen = makeScreen(shown);
        auto* screenPresence = new MotionPresence(screen, ticker_);
        entries_.push_back(Entry{screen, presentation.kind(), screenPresence, shown});
        screen->setHovered(isHovered_);
        // The reported values are ignored because the result depends on all live screens; the
        // merge asks each of them again.
        screen->onReport = [this](const Rect&, const WidgetSize&) { refreshReports(); };
        if (auto* handle = screen->dragHandle()) {
            // The outer callback is looked up at the press, so it may be set or replaced after the
            // screen was made.
            handle->onPressed = [this] {
                if (onDragPressed) onDragPressed();
            };
            handle->onReleased = [this] {
                if (onDragReleased) onDragReleased();
            };
        }
        // Installed after the entry is stored, since eventFilter() finds screens through entries_,
        // and before the screen is shown, so that its Show event places it again.
        screen->installEventFilter(this);
        place(screen);
        // Inside a widget already showing, the new screen plays its own content transition.
        // Otherwise it is simply shown in the holder, and the presence transition below brings in
        // both together.
        if (widgetShown) {
            screen->hide();
            screenPresence->insert(WidgetTransition::widgetContent(reduce));
        } else {
            screen->show();
        }
    }
    // Brings the whole widget in (or turns its removal round); nothing when it is already in.
    presence_->insert(WidgetTransition::widgetPresence(reduce));
    refreshReports();
}

// Builds the screen for a kind and binds its buttons. The closures refer to the OverlayActions
// object and not to this view, so that object must outlive the screens. The holder becomes the Qt
// parent and so owns the result.
OverlayWidget* OverlayContentView::makeScreen(const std::shared_ptr<OverlayPresentation>& shown) {
    const OverlayPresentation& presentation = *shown;
    const OverlayWidgetEnvironment environment{ticker_, layoutStore_, screens_, appearance_.colorScheme,
                                               appearance_.reduceMotion};
    OverlayActions& a = actions_;
    switch (presentation.kind()) {
        case Kind::prompt: {
            PromptActions actions;
            actions.onStart = [&a] { a.startRecordingTapped("prompt_button"); };
            actions.onDismiss = [&a](const QString& reason) { a.dismissOverlayPrompt(reason.toStdString()); };
            actions.onOpenApp = [&a] { a.openMainAppTapped(); };
            actions.onDisableApp = [&a](const QString& name) { a.disablePromptForApp(name.toStdString()); };
            actions.onResetDisabledApps = [&a] { a.resetDisabledPromptApps(); };
            return new PromptOverlayView(
                environment, toQString(store_.promptTriggeringApp.get()), std::move(actions),
                countdowns_.prompt, holder_);
        }
        case Kind::recording: {
            RecordingActions actions;
            actions.onPauseToggle = [&a] {
                // The phase at the moment of the press decides, not the one the button was drawn with.
                if (a.phase().get().isPaused()) a.resumeRecording("overlay_button");
                else a.pauseRecording("overlay_button");
            };
            actions.onStop = [&a] { a.stopRecordingTapped("overlay_button"); };
            actions.onDismiss = [&a] { a.dismissOverlayPrompt("close_button"); };
            actions.onOpenApp = [&a] { a.openMainAppTapped(); };
            return new RecordingOverlayView(environment, a.phase().get().isPaused(), std::move(actions), holder_);
        }
        case Kind::processing: {
            StatusActions actions;
            actions.onDismiss = [&a] { a.dismissOverlayPrompt("close_button"); };
            actions.onOpenApp = [&a] { a.openMainAppTapped(); };
            return new ProcessingOverlayView(environment, std::move(actions), holder_);
        }
        case Kind::processed: {
            // The transaction id is read at the press: an in-place update may have changed it.
            StatusActions actions;
            // The closure shares ownership of the presentation, so it stays valid even after the
            // entry has been erased.
            actions.onView = [shown, &a] { a.emitMarletResultView(shown->transactionId()); };
            actions.onDismiss = [&a] { a.dismissOverlayPrompt("close_button"); };
            actions.onOpenApp = [&a] { a.openMainAppTapped(); };
            return new ProcessedOverlayView(environment, toQString(presentation.transactionId()), std::move(actions),
                                            countdowns_.status, holder_);
        }
        case Kind::error: {
            StatusActions actions;
            actions.onView = [&a] { a.viewErrorTapped(); };
            actions.onDismiss = [&a] { a.dismissOverlayPrompt("close_button"); };
            actions.onOpenApp = [&a] { a.openMainAppTapped(); };
            return new ErrorOverlayView(environment, toQString(presentation.message()), std::move(actions),
                                        countdowns_.status, holder_);
        }
        // present() returns early for hidden, so it never asks for this case.
        case Kind::hidden: break;
    }
    return nullptr;
}

// Requires the entry and the presentation to be of the same kind; the casts below depend on it.
void OverlayContentView::updateInPlace(Entry& entry, const OverlayPresentation& presentation) {
    *entry.shown = presentation;
    OverlayWidget* screen = entry.widget;
    switch (presentation.kind()) {
        case Kind::prompt:
            static_cast<PromptOverlayView*>(screen)->setAppName(toQString(store_.promptTriggeringApp.get()));
            break;
        case Kind::processed:
            static_cast<ProcessedOverlayView*>(screen)->setTransactionId(toQString(presentation.transactionId()));
            break;
        case Kind::error:
            static_cast<ErrorOverlayView*>(screen)->setMessage(toQString(presentation.message()));
            break;
        // The remaining kinds take nothing from the presentation here; a recording screen gets its
        // paused state from the phase subscription.
        default: break;
    }
}

// Positions the screen by its capsule, not its outer edges. In a view 400 wide, a capsule 200 wide
// at (20, 10) within its screen puts the screen at (80, -2), so the capsule itself lands at (100,
// 8).
void OverlayContentView::place(OverlayWidget* screen) {
    const QRectF capsule = screen->capsuleRect();
    const double x = (width() - capsule.width()) / 2 - capsule.x();
    const double y = topMargin - capsule.y();
    const QPoint at(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    if (screen->pos() != at) screen->move(at);
}

void OverlayContentView::dropScreen(OverlayWidget* screen) {
    // Erased first, so the closing refreshReports() no longer counts this screen; entries whose
    // widget has died go with it.
    std::erase_if(entries_, [screen](const Entry& e) { return e.widget == screen || !e.widget; });
    if (screen) {
        screen->onReport = nullptr;
        screen->removeEventFilter(this);
        screen->hide();
        // Later: this may run inside the screen's own removal animation.
        screen->deleteLater();
    }
    refreshReports();
}

void OverlayContentView::dropAll() {
    std::vector<Entry> entries;
    // Emptied before any widget is touched, so whatever hide() sets off finds no entries.
    entries.swap(entries_);
    for (Entry& e : entries) {
        if (!e.widget) continue;
        e.widget->onReport = nullptr;
        e.widget->removeEventFilter(this);
        e.widget->hide();
        e.widget->deleteLater();
    }
    refreshReports();
}

// Recomputes the merged size and hot rectangle from all live screens, leaving ones included, so
// both cover the old and the new screen during a change. Listeners are called only when a value
// differs from the last one.
void OverlayContentView::refreshReports() {
    Rect hot = WidgetGeometry::nullRect();
    WidgetSize size;
    if (presentation_.kind() != Kind::hidden) {
        std::vector<Rect> rects;
        std::vector<WidgetSize> sizes;
        for (const Entry& e : entries_) {
            if (!e.widget) continue;
            rects.push_back(e.widget->hotRect());
            sizes.push_back(e.widget->capsuleSize());
        }
        hot = WidgetGeometry::mergeHotRects(rects);
        size = WidgetGeometry::mergeSizes(sizes);
    }
    if (!(size == widgetSize_)) {
        widgetSize_ = size;
        if (onWidgetSizeChange) onWidgetSizeChange(size);
    }
    const bool hotChanged = !(hot == hotRect_);
    // Stored before refreshHover(), which tests the pointer against it. The rectangle's listener
    // is called last and so sees the hover state already brought up to date.
    hotRect_ = hot;
    refreshHover();
    if (hotChanged && onHotRectChange) onHotRectChange(hot);
}

// The position is kept, so a later change of the rectangle can be tested against a pointer that is
// not moving.
void OverlayContentView::pointerMoved(std::optional<QPointF> position) {
    pointer_ = position;
    refreshHover();
}

void OverlayContentView::refreshHover() {
    if (pointer_ && contains(hotRect_, *pointer_)) {
        // Coming back within the grace period cancels the pending exit, and the screens never
        // learn that the pointer had left. The id is zeroed so that the next exit can start a new
        // task.
        if (hoverExitTask_) ticker_.cancel(std::exchange(hoverExitTask_, 0));
        if (!isHovered_) {
            // Set before the screens are told: one that changes size in answer reports back
            // through refreshReports() into this method, which must find the flag already set.
            isHovered_ = true;
            for (Entry& e : entries_)
                if (e.widget) e.widget->setHovered(true);
        }
        return;
    }
    // Only one exit task runs at a time, and further moves outside do not restart it: leaving at
    // 1.0 s ends the hover at 1.2 s even if the pointer moves outside at 1.1 s.
    if (isHovered_ && !hoverExitTask_) {
        hoverExitTask_ = ticker_.after(hoverExitGrace, this, [this] {
            // Cleared first, since a task that has run must be neither cancelled later nor taken
            // for a pending one.
            hoverExitTask_ = 0;
            isHovered_ = false;
            for (Entry& e : entries_)
                if (e.widget) e.widget->setHovered(false);
        });
    }
}

// Updates the live screens now; later screens and transitions read the stored appearance_.
void OverlayContentView::setAppearance(DesktopAppearance appearance) {
    appearance_ = appearance;
    for (Entry& e : entries_) {
        if (!e.widget) continue;
        e.widget->setColorScheme(appearance.colorScheme);
        e.widget->setReduceMotion(appearance.reduceMotion);
    }
}

void OverlayContentView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The holder covers the whole view from its origin, so a position inside it is also a position
    // in this view.
    holder_->setGeometry(rect());
    for (Entry& e : entries_)
        if (e.widget) place(e.widget);
    refreshReports();
}

// Re-centres a screen whenever it is resized or shown, since place() depends on its capsule. The
// move() made there sends neither of these events, so it does not lead back into this branch. The
// event is passed on to the base class and still reaches the screen.
bool OverlayContentView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show) {
        for (Entry& e : entries_) {
            if (e.widget != watched) continue;
            place(e.widget);
            refreshReports();
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace pill
