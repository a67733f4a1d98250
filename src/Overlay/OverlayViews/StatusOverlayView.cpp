#include "Overlay/OverlayViews/StatusOverlayView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Overlay/MarletMark.h"
#include "Overlay/NoteReadyCheck.h"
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
    WarningSign(const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(18, 18);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        drawGlyph(p, Glyph::exclamationCircle, 15, QPointF(9, 9), color_);
    }

private:
    QColor color_;
};

}  // namespace

StatusOverlayView::StatusOverlayView(const OverlayWidgetEnvironment& environment, StatusActions actions,
                                     bool timed, StatusDurations durations, QWidget* parent)
    : OverlayWidget(environment, parent), actions_(std::move(actions)) {
    rowWidget_ = new QWidget;
    layout_ = new QHBoxLayout(rowWidget_);
    layout_->setSpacing(0);
    layout_->addWidget(makeLogoButton(ticker(), colorScheme(), 20, 18, actions_.onOpenApp, rowWidget_));
    setAxis(WidgetAxis::horizontal);
    setOnClose([this] {
        if (actions_.onDismiss) actions_.onDismiss();
    });
    if (timed) {
        countdown_ = new OverlayCountdown(ticker(), durations.total, durations.interval, this);
        countdown_->onProgress = [this](double progress) { setCountdown(progress); };
        countdown_->onExpired = [this] {
            if (actions_.onDismiss) actions_.onDismiss();
        };
        setCountdown(1.0);
    }
}

void StatusOverlayView::finishRow() { setContent(rowWidget_); }

WidgetButton* StatusOverlayView::addViewButton(const QString& title, const QColor& base, const QColor& hover) {
    view_ = new WidgetButton(ticker(), WidgetButton::Style::callToAction, rowWidget_);
    view_->setObjectName(title);
    view_->setLeading(new MarletMark(Qt::white));
    view_->setTitle(title);
    view_->setKind(WidgetControlKind::prominentKind(base, hover));
    connect(view_, &QAbstractButton::clicked, this, [this] {
        if (actions_.onView) actions_.onView();
    });
    layout_->addSpacing(10);
    layout_->addWidget(view_);
    return view_;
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

ProcessingOverlayView::ProcessingOverlayView(const OverlayWidgetEnvironment& environment, StatusActions actions,
                                             QWidget* parent)
    : StatusOverlayView(environment, std::move(actions), false, {}, parent) {
    setObjectName("processing");
    const OverlayPalette palette(colorScheme());
    row()->setContentsMargins(8, 0, 18, 0);
    spinner_ = new SpokeSpinner(ticker());
    spinner_->setColor(palette.secondaryText());
    spinner_->setReduceMotion(reduceMotion());
    row()->addSpacing(4);
    row()->addWidget(spinner_);
    row()->addSpacing(10);
    row()->addWidget(new OverlayText("Generating notes", OverlayFonts::font(14, QFont::DemiBold), palette.text()));
    setDragTooltip("This may take 10-15 seconds");
    setCountdown(std::nullopt);
    finishRow();
}

ProcessedOverlayView::ProcessedOverlayView(const OverlayWidgetEnvironment& environment,
                                           std::optional<QString> transactionId, StatusActions actions,
                                           StatusDurations durations, QWidget* parent)
    : StatusOverlayView(environment, std::move(actions), true, durations, parent) {
    setObjectName("processed");
    const OverlayPalette palette(colorScheme());
    row()->setContentsMargins(8, 0, 8, 0);
    auto* check = new NoteReadyCheck(ticker(), palette.wave);
    check->setReduceMotion(reduceMotion());
    row()->addSpacing(4);
    row()->addWidget(check);
    row()->addSpacing(10);
    row()->addWidget(new OverlayText("Note ready", OverlayFonts::font(14, QFont::DemiBold), palette.text()));
    addViewButton("Review", palette.accent, palette.accentHover);
    setDragTooltip("Drag to move");
    finishRow();
    setTransactionId(std::move(transactionId));
}

QString ProcessedOverlayView::rowIdentifier(const std::optional<QString>& transactionId) {
    return transactionId.value_or("no-transaction-id");
}

QWidget* ProcessedOverlayView::rowWidget() const { return viewButton()->parentWidget(); }

void ProcessedOverlayView::setTransactionId(std::optional<QString> transactionId) {
    rowWidget()->setObjectName(rowIdentifier(transactionId));
}

QString ProcessedOverlayView::rowName() const { return rowWidget()->objectName(); }

QString ErrorOverlayView::detail(const std::optional<QString>& message) {
    return message.value_or("An error occurred. Please try again.");
}

ErrorOverlayView::ErrorOverlayView(const OverlayWidgetEnvironment& environment, std::optional<QString> message,
                                   StatusActions actions, StatusDurations durations, QWidget* parent)
    : StatusOverlayView(environment, std::move(actions), true, durations, parent) {
    setObjectName("error");
    const OverlayPalette palette(colorScheme());
    row()->setContentsMargins(8, 0, 8, 0);
    row()->addSpacing(4);
    row()->addWidget(new WarningSign(palette.stop, nullptr));
    row()->addSpacing(10);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    column->addWidget(new OverlayText("Error occurred", OverlayFonts::font(14, QFont::DemiBold), palette.text(),
                                      textMaxWidth));
    detail_ = new OverlayText(detail(message), OverlayFonts::font(11), palette.secondaryText(), textMaxWidth);
    detail_->setObjectName("detail");
    column->addWidget(detail_);
    row()->addLayout(column);
    addViewButton("View", palette.stop, palette.stopHover);
    setCountdownColor(palette.stop);
    finishRow();
    setMessage(std::move(message));
}

void ErrorOverlayView::setMessage(std::optional<QString> message) {
    const QString text = detail(message);
    detail_->setText(text);
    setDragTooltip(text);
}

}  // namespace pill
