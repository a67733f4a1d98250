/*
 * Builds the processing, finished and error screens on one base class. The base constructor makes
 * the row with the logo button and, for timed screens, the countdown; each screen then adds its
 * parts to row(), hands the row over with finishRow(), and finally calls its own setColorScheme().
 * That last call is needed because the texts, the check and the warning sign start with an invalid
 * QColor. The overrides use the screen's own parts without a null test, so they may run only after
 * those parts are made. Dismissal, by the close badge or by expiry, goes through the single
 * onDismiss action.
 */
#include "Overlay/OverlayViews/StatusOverlayView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Overlay/MarletMark.h"
#include "Overlay/NoteReadyCheck.h"
#include "Overlay/NuboLogoMark.h"
#include "Overlay/OverlayFonts.h"
#include "Overlay/OverlayGlyphs.h"
#include "Overlay/OverlayViews/OverlayViewParts.h"
#include "Overlay/SpokeSpinner.h"
#include "Overlay/WidgetControls.h"

namespace pill {

namespace {

// The error's warning sign: the glyph at 15 points, semibold, centred in 18 x 18.
class WarningSign final : public QWidget {
public:
    // The widget lets mouse events through, so a press on the sign reaches what lies beneath it.
    explicit WarningSign(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(18, 18);
        setObjectName("warning");
    }
    // The colour is invalid until the first call, which the error screen makes at the end of its
    // constructor. update() schedules the repaint.
    void setColor(const QColor& color) {
        color_ = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The point (9, 9) is the middle of the fixed 18 x 18 size, so the two have to change
        // together.
        drawGlyph(p, Glyph::exclamationCircle, 15, QPointF(9, 9), color_);
    }

private:
    QColor color_;
};

}  // namespace

// Leaves the row unfinished on purpose: the derived constructor has to add its parts and call
// finishRow(). Without `timed`, countdown_ stays null, and appeared(), startedLeaving() and left()
// test for that.
StatusOverlayView::StatusOverlayView(const OverlayWidgetEnvironment& environment, StatusActions actions,
                                     bool timed, StatusDurations durations, QWidget* parent)
    : OverlayWidget(environment, parent), actions_(std::move(actions)) {
    rowWidget_ = new QWidget;
    layout_ = new QHBoxLayout(rowWidget_);
    layout_->setSpacing(0);
    logo_ = makeLogoButton(ticker(), colorScheme(), 20, 18, actions_.onOpenApp, rowWidget_);
    layout_->addWidget(logo_);
    setAxis(WidgetAxis::horizontal);
    setOnClose([this] {
        if (actions_.onDismiss) actions_.onDismiss();
    });
    if (timed) {
        countdown_ = new OverlayCountdown(ticker(), durations.total, durations.interval, this);
        countdown_->onProgress = [this](double progress) { setCountdown(progress); };
        // Expiry and the close badge make the same call, so the owner cannot tell them apart here;
        // the prompt, in contrast, passes a reason.
        countdown_->onExpired = [this] {
            if (actions_.onDismiss) actions_.onDismiss();
        };
        // The bar is drawn full until appeared() starts the countdown.
        setCountdown(1.0);
    }
}

// Called once the row holds all its parts, so the content is handed over complete.
void StatusOverlayView::finishRow() { setContent(rowWidget_); }

// Takes pointers to palette members instead of colours, so that setColorScheme() can read the same
// fields from another palette. The error screen passes &OverlayPalette::stop, for example, and
// gets that scheme's stop colour after each change. Call it once per screen, because view_ keeps
// just one button for later colour updates, and before finishRow().
WidgetButton* StatusOverlayView::addViewButton(const QString& title, QColor OverlayPalette::*base,
                                               QColor OverlayPalette::*hover) {
    view_ = new WidgetButton(ticker(), WidgetButton::Style::callToAction, rowWidget_);
    view_->setObjectName(title);
    view_->setLeading(new MarletMark(Qt::white));
    view_->setTitle(title);
    view_->setColorScheme(colorScheme());
    viewBase_ = base;
    viewHover_ = hover;
    const OverlayPalette palette(colorScheme());
    view_->setKind(WidgetControlKind::prominentKind(palette.*base, palette.*hover));
    connect(view_, &QAbstractButton::clicked, this, [this] {
        if (actions_.onView) actions_.onView();
    });
    layout_->addSpacing(10);
    layout_->addWidget(view_);
    return view_;
}

// view_ is null on the processing screen, which has no such button. For the others, viewBase_ and
// viewHover_ pick the two colours out of the new palette.
void StatusOverlayView::setColorScheme(ColorScheme scheme) {
    OverlayWidget::setColorScheme(scheme);
    logo_->setColorScheme(scheme);
    if (auto* mark = logo_->findChild<NuboLogoMark*>()) mark->setColorScheme(scheme);
    if (view_) {
        const OverlayPalette palette(scheme);
        view_->setColorScheme(scheme);
        view_->setKind(WidgetControlKind::prominentKind(palette.*viewBase_, palette.*viewHover_));
    }
}

void StatusOverlayView::appeared() {
    if (countdown_) countdown_->appear();
}

void StatusOverlayView::startedLeaving() {
    // An expiry during the removal would dismiss whatever shows next.
    if (countdown_) countdown_->freeze();
}

void StatusOverlayView::left() {
    if (countdown_) countdown_->disappear();
}

// Passes false for `timed`, so no countdown object is made and the default durations go unused.
ProcessingOverlayView::ProcessingOverlayView(const OverlayWidgetEnvironment& environment, StatusActions actions,
                                             QWidget* parent)
    : StatusOverlayView(environment, std::move(actions), false, {}, parent) {
    setObjectName("processing");
    // The right margin is 18, not 8 as on the other two screens, because here the row ends in text
    // and not in a button.
    row()->setContentsMargins(8, 0, 18, 0);
    spinner_ = new SpokeSpinner(ticker());
    row()->addSpacing(4);
    row()->addWidget(spinner_);
    row()->addSpacing(10);
    text_ = new OverlayText("Generating notes", OverlayFonts::font(14, QFont::DemiBold), QColor());
    row()->addWidget(text_);
    setDragTooltip("This may take 10-15 seconds");
    setCountdown(std::nullopt);
    finishRow();
    // The class is final, so these calls in the constructor run the overrides below. They come
    // after spinner_ and text_ are made, since the overrides use both, and they supply the first
    // real colours.
    setColorScheme(colorScheme());
    setReduceMotion(reduceMotion());
}

void ProcessingOverlayView::setColorScheme(ColorScheme scheme) {
    StatusOverlayView::setColorScheme(scheme);
    const OverlayPalette palette(scheme);
    spinner_->setColor(palette.secondaryText());
    text_->setColor(palette.text());
}

// The base class keeps the setting; the spinner is told separately because it is this screen's own
// part.
void ProcessingOverlayView::setReduceMotion(bool reduce) {
    StatusOverlayView::setReduceMotion(reduce);
    spinner_->setReduceMotion(reduce);
}

// The order matters near the end: setTransactionId() finds the row through the view button, so it
// has to come after addViewButton().
ProcessedOverlayView::ProcessedOverlayView(const OverlayWidgetEnvironment& environment,
                                           std::optional<QString> transactionId, StatusActions actions,
                                           StatusDurations durations, QWidget* parent)
    : StatusOverlayView(environment, std::move(actions), true, durations, parent) {
    setObjectName("processed");
    row()->setContentsMargins(8, 0, 8, 0);
    check_ = new NoteReadyCheck(ticker(), QColor());
    row()->addSpacing(4);
    row()->addWidget(check_);
    row()->addSpacing(10);
    text_ = new OverlayText("Note ready", OverlayFonts::font(14, QFont::DemiBold), QColor());
    row()->addWidget(text_);
    addViewButton("Review", &OverlayPalette::accent, &OverlayPalette::accentHover);
    setDragTooltip("Drag to move");
    finishRow();
    setTransactionId(std::move(transactionId));
    setColorScheme(colorScheme());
    setReduceMotion(reduceMotion());
}

void ProcessedOverlayView::setColorScheme(ColorScheme scheme) {
    StatusOverlayView::setColorScheme(scheme);
    const OverlayPalette palette(scheme);
    check_->setColor(palette.wave);
    text_->setColor(palette.text());
}

// Passing the setting on does not replay or undo the check mark.
void ProcessedOverlayView::setReduceMotion(bool reduce) {
    StatusOverlayView::setReduceMotion(reduce);
    // Only what is still to come: a check already shown stays as it is.
    check_->setReduceMotion(reduce);
}

// A given id is used unchanged: "abc" stays "abc", and no value becomes "no-transaction-id".
QString ProcessedOverlayView::rowIdentifier(const std::optional<QString>& transactionId) {
    return transactionId.value_or("no-transaction-id");
}

// The base class keeps its row widget private, so the row is reached as the parent of the view
// button, which was created inside it. Before addViewButton() there is no button to ask.
QWidget* ProcessedOverlayView::rowWidget() const { return viewButton()->parentWidget(); }

// Only the object name changes; nothing drawn depends on the id, and rowName() reads it back from
// the widget, so no second copy has to be kept in step.
void ProcessedOverlayView::setTransactionId(std::optional<QString> transactionId) {
    rowWidget()->setObjectName(rowIdentifier(transactionId));
}

QString ProcessedOverlayView::rowName() const { return rowWidget()->objectName(); }

// The fixed sentence replaces only a missing message; a given one is returned unchanged.
QString ErrorOverlayView::detail(const std::optional<QString>& message) {
    return message.value_or("An error occurred. Please try again.");
}

// `message` is read for the detail text first and moved into setMessage() near the end, so nothing
// after that call may use it.
ErrorOverlayView::ErrorOverlayView(const OverlayWidgetEnvironment& environment, std::optional<QString> message,
                                   StatusActions actions, StatusDurations durations, QWidget* parent)
    : StatusOverlayView(environment, std::move(actions), true, durations, parent) {
    setObjectName("error");
    row()->setContentsMargins(8, 0, 8, 0);
    row()->addSpacing(4);
    auto* sign = new WarningSign(nullptr);
    // The header knows the sign only as a QWidget, because its class is local to this source file.
    sign_ = sign;
    row()->addWidget(sign);
    row()->addSpacing(10);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    // Title and detail share the limit of 190 points, so a long message ends in an ellipsis and
    // does not widen the capsule further.
    title_ = new OverlayText("Error occurred", OverlayFonts::font(14, QFont::DemiBold), QColor(), textMaxWidth);
    column->addWidget(title_);
    detail_ = new OverlayText(detail(message), OverlayFonts::font(11), QColor(), textMaxWidth);
    detail_->setObjectName("detail");
    column->addWidget(detail_);
    row()->addLayout(column);
    addViewButton("View", &OverlayPalette::stop, &OverlayPalette::stopHover);
    finishRow();
    // Sets the same detail text again, but also the drag tooltip, which nothing before this line
    // has done.
    setMessage(std::move(message));
    setColorScheme(colorScheme());
}

void ErrorOverlayView::setColorScheme(ColorScheme scheme) {
    StatusOverlayView::setColorScheme(scheme);
    const OverlayPalette palette(scheme);
    // The cast holds because sign_ is assigned only in the constructor, and always with a
    // WarningSign.
    static_cast<WarningSign*>(sign_)->setColor(palette.stop);
    title_->setColor(palette.text());
    detail_->setColor(palette.secondaryText());
    // The countdown bar takes the same colour as the sign, and it has to be set again for each
    // scheme because the colour comes from that scheme's palette.
    setCountdownColor(palette.stop);
}

// Both places get the same text, fallback included, so a message cut short in the row can be read
// in full in the tooltip.
void ErrorOverlayView::setMessage(std::optional<QString> message) {
    const QString text = detail(message);
    detail_->setText(text);
    setDragTooltip(text);
}

}  // namespace pill
