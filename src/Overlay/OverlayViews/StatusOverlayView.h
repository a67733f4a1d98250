#pragma once
// What the three status screens share: a horizontal row without a side item that starts with the logo
// button, and for the finished note and the error a countdown (10 s by default) that asks once to be
// dismissed when it runs out. The close badge asks at any time; the countdown goes on until the screen
// starts leaving, which freezes it. Appearing (shown) starts the countdown; disappearing resets it. Main
// thread only. A change of the colour scheme or of reduce motion reaches every part of a shown screen.
#include <QString>

#include <functional>
#include <optional>

#include "Overlay/OverlayCountdown.h"
#include "Overlay/OverlayWidget.h"

class QHBoxLayout;

namespace pill {

class WidgetButton;

struct StatusActions {
    std::function<void()> onView;  // "Review" / "View" (unused by the processing screen)
    std::function<void()> onDismiss;
    std::function<void()> onOpenApp;
};

struct StatusDurations {
    double total = 10;
    double interval = 0.05;
};

class StatusOverlayView : public OverlayWidget {
    Q_OBJECT
public:
    const OverlayCountdown* countdownState() const { return countdown_; }
    WidgetButton* viewButton() const { return view_; }
    void setColorScheme(ColorScheme scheme) override;

protected:
    // `timed`: whether the screen counts down.
    StatusOverlayView(const OverlayWidgetEnvironment& environment, StatusActions actions, bool timed,
                      StatusDurations durations, QWidget* parent);
    // The row, already holding the logo button; the screen adds the rest and then calls finishRow().
    QHBoxLayout* row() const { return layout_; }
    void finishRow();
    // Adds the call-to-action button with the mark and `title` in the palette's base/hover colours.
    WidgetButton* addViewButton(const QString& title, QColor OverlayPalette::*base, QColor OverlayPalette::*hover);
    const StatusActions& actions() const { return actions_; }

    void appeared() override;
    void left() override;
    void startedLeaving() override;

private:
    StatusActions actions_;
    OverlayCountdown* countdown_ = nullptr;
    QWidget* rowWidget_ = nullptr;
    QHBoxLayout* layout_ = nullptr;
    WidgetButton* logo_ = nullptr;
    WidgetButton* view_ = nullptr;
    QColor OverlayPalette::*viewBase_ = nullptr;
    QColor OverlayPalette::*viewHover_ = nullptr;
};

class OverlayText;
class SpokeSpinner;
class NoteReadyCheck;

// "Generating notes" with a spinner; no countdown, never dismisses itself.
class ProcessingOverlayView final : public StatusOverlayView {
    Q_OBJECT
public:
    ProcessingOverlayView(const OverlayWidgetEnvironment& environment, StatusActions actions,
                          QWidget* parent = nullptr);
    SpokeSpinner* spinner() const { return spinner_; }
    void setColorScheme(ColorScheme scheme) override;
    void setReduceMotion(bool reduce) override;

private:
    SpokeSpinner* spinner_ = nullptr;
    OverlayText* text_ = nullptr;
};

// "Note ready" with a check mark and "Review". The row's object name is the transaction id, or
// "no-transaction-id" without one.
class ProcessedOverlayView final : public StatusOverlayView {
    Q_OBJECT
public:
    ProcessedOverlayView(const OverlayWidgetEnvironment& environment, std::optional<QString> transactionId,
                         StatusActions actions, StatusDurations durations = {}, QWidget* parent = nullptr);
    // In place: the countdown goes on.
    void setTransactionId(std::optional<QString> transactionId);
    static QString rowIdentifier(const std::optional<QString>& transactionId);
    QString rowName() const;
    void setColorScheme(ColorScheme scheme) override;
    void setReduceMotion(bool reduce) override;

private:
    QWidget* rowWidget() const;

    NoteReadyCheck* check_ = nullptr;
    OverlayText* text_ = nullptr;
};

// "Error occurred" with the message (or a fixed text) and "View"; the bar is drawn in the stop colour and
// the drag tooltip is the whole message.
class ErrorOverlayView final : public StatusOverlayView {
    Q_OBJECT
public:
    static constexpr double textMaxWidth = 190;
    ErrorOverlayView(const OverlayWidgetEnvironment& environment, std::optional<QString> message,
                     StatusActions actions, StatusDurations durations = {}, QWidget* parent = nullptr);
    // In place: the countdown goes on.
    void setMessage(std::optional<QString> message);
    static QString detail(const std::optional<QString>& message);
    OverlayText* detailText() const { return detail_; }
    void setColorScheme(ColorScheme scheme) override;

private:
    QWidget* sign_ = nullptr;
    OverlayText* title_ = nullptr;
    OverlayText* detail_ = nullptr;
};

}  // namespace pill
