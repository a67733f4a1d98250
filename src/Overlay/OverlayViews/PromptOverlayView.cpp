/*
 * Builds the row that asks whether to record and turns each outcome into a call on PromptActions.
 * Two timers can end the screen, and both do so through onDismiss: the countdown that runs from
 * appeared(), and the start time-out that handleStart() arms after freezing that countdown.
 * isStarting_ and startTimeout_ tie them together: the flag blocks a second start, and a nonzero
 * id means a time-out is pending. Leaving happens in two steps, where startedLeaving() stops both
 * timers while the drawing stays put, and left() clears the state once hidden.
 */
#include "Overlay/OverlayViews/PromptOverlayView.h"

#include <QHBoxLayout>

#include "Overlay/MarletMark.h"
#include "Overlay/NuboLogoMark.h"
#include "Overlay/OverlayFonts.h"
#include "Overlay/OverlayViews/OverlayViewParts.h"
#include "Overlay/SpokeSpinner.h"

namespace pill {

// Only a missing name selects the general question: "Notes" gives "Record Notes?", no value gives
// "Record this meeting?".
QString PromptOverlayView::title(const std::optional<QString>& appName) {
    return appName ? "Record " + *appName + "?" : QString("Record this meeting?");
}

// Gives two entries with a name and one without. Each entry keeps its own copy of the callback and
// the name, so a later change of appName_ does not reach entries already made; setAppName() has to
// build the list again. The callbacks are tested before the call because calling an empty
// std::function throws.
std::vector<WidgetMenuItem> PromptOverlayView::menuItems(const std::optional<QString>& appName,
                                                         const PromptActions& actions) {
    std::vector<WidgetMenuItem> items;
    if (appName) {
        items.push_back({"Don't ask for " + *appName, [name = *appName, run = actions.onDisableApp] {
                             if (run) run(name);
                         }});
    }
    items.push_back({"Reset ignored apps", [run = actions.onResetDisabledApps] {
                         if (run) run();
                     }});
    return items;
}

PromptOverlayView::PromptOverlayView(const OverlayWidgetEnvironment& environment, std::optional<QString> appName,
                                     PromptActions actions, PromptDurations durations, QWidget* parent)
    : OverlayWidget(environment, parent),
      appName_(std::move(appName)),
      actions_(std::move(actions)),
      durations_(durations),
      countdown_(new OverlayCountdown(environment.ticker, durations.total, durations.interval, this)) {
    setObjectName("prompt");
    const OverlayPalette palette(colorScheme());
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(0);
    // The callback is read from actions_, since the parameter of that name was moved from in the
    // initialiser list.
    logo_ = makeLogoButton(ticker(), colorScheme(), 20, 18, actions_.onOpenApp, row);
    layout->addWidget(logo_);
    layout->addSpacing(8);
    title_ = new OverlayText(title(appName_), OverlayFonts::font(14, QFont::DemiBold), palette.text(),
                             titleMaxWidth, row);
    title_->setObjectName("title");
    layout->addWidget(title_);
    layout->addSpacing(22);
    start_ = new WidgetButton(ticker(), WidgetButton::Style::callToAction, row);
    start_->setObjectName("Start");
    start_->setKind(WidgetControlKind::prominentKind(palette.accent, palette.accentHover));
    layout->addWidget(start_);
    // Gives the button its first mark and label, so it has to follow the creation of start_.
    setStarting(false);
    connect(start_, &QAbstractButton::clicked, this, [this] { handleStart(); });
    setContent(row);

    menu_ = new WidgetMenuButton(ticker());
    menu_->setColorScheme(colorScheme());
    menu_->setReduceMotion(reduceMotion());
    menu_->setItems(menuItems(appName_, actions_));
    setSide(menu_, menu_->shapeMargin());

    setAxis(WidgetAxis::horizontal);
    setSidePlacement(WidgetSidePlacement::trailing);
    setDragTooltip("Drag to move");
    // Shows the bar full until the countdown, which waits for appeared(), reports its first
    // progress.
    setCountdown(1.0);
    setOnClose([this] {
        if (actions_.onDismiss) actions_.onDismiss("close_button");
    });
    countdown_->onProgress = [this](double progress) { setCountdown(progress); };
    countdown_->onExpired = [this] {
        if (actions_.onDismiss) actions_.onDismiss("auto_timeout");
    };
}

// The time-out's callback holds this view, so a pending one is cancelled before the members go
// away.
PromptOverlayView::~PromptOverlayView() { cancelStartTimeout(); }

// The name is stored first because the title and the menu are both rebuilt from it. A start in
// progress is left alone.
void PromptOverlayView::setAppName(std::optional<QString> appName) {
    appName_ = std::move(appName);
    title_->setText(title(appName_));
    menu_->setItems(menuItems(appName_, actions_));
}

// The button's kind is built from the palette's colours, so it is made again from the new palette;
// the base class comes first.
void PromptOverlayView::setColorScheme(ColorScheme scheme) {
    OverlayWidget::setColorScheme(scheme);
    const OverlayPalette palette(scheme);
    title_->setColor(palette.text());
    logo_->setColorScheme(scheme);
    if (auto* mark = logo_->findChild<NuboLogoMark*>()) mark->setColorScheme(scheme);
    start_->setKind(WidgetControlKind::prominentKind(palette.accent, palette.accentHover));
}

// Switches flag, mark, label and enabled state together. Each call makes a new leading widget, so
// this must not run while the window is being destroyed; left() therefore clears the flag by
// itself.
void PromptOverlayView::setStarting(bool starting) {
    isStarting_ = starting;
    if (starting) {
        auto* spinner = new SpokeSpinner(ticker());
        spinner->setColor(Qt::white);
        spinner->setReduceMotion(reduceMotion());
        start_->setLeading(spinner);
        start_->setTitle(QStringLiteral("Starting\u2026"));
    } else {
        start_->setLeading(new MarletMark(Qt::white));
        start_->setTitle("Start");
    }
    start_->setEnabled(!starting);
}

// The time-out is armed before onStart runs: if that callback makes the screen leave at once,
// startedLeaving() finds an id to cancel. Armed afterwards, the time-out could still fire and
// dismiss a later screen.
void PromptOverlayView::handleStart() {
    if (isStarting_) return;
    setStarting(true);
    countdown_->freeze();
    cancelStartTimeout();
    // With the default durations this fires 10 s after the press. The id is zeroed first because
    // it no longer names a pending call, and the button returns to "Start" before the owner is
    // told.
    startTimeout_ = ticker().after(durations_.startTimeout, this, [this] {
        startTimeout_ = 0;
        if (!isStarting_) return;
        setStarting(false);
        if (actions_.onDismiss) actions_.onDismiss("start_timeout");
    });
    if (actions_.onStart) actions_.onStart();
}

// Zero stands for no pending time-out, so repeated calls do nothing more.
void PromptOverlayView::cancelStartTimeout() {
    if (startTimeout_) ticker().cancel(startTimeout_);
    startTimeout_ = 0;
}

// The label is compared instead of isStarting_ because left() has already cleared the flag while
// the button may still read "Starting…" and be disabled.
void PromptOverlayView::appeared() {
    // A new appearance starts from the plain label (leaving only cleared the flag).
    if (start_->title() != "Start") setStarting(false);
    countdown_->appear();
}

void PromptOverlayView::startedLeaving() {
    // The bar stays as it is drawn while the screen leaves; neither an expiry nor a start time-out may
    // dismiss what shows next.
    countdown_->freeze();
    cancelStartTimeout();
    menu_->closeMenu();
}

// Cancels once more for a hide that had no startedLeaving() before it; after one, the id is
// already zero.
void PromptOverlayView::left() {
    cancelStartTimeout();
    // No widgets are made here: hiding also happens while the window is being destroyed.
    isStarting_ = false;
    countdown_->disappear();
}

}  // namespace pill
