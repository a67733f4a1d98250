/*
 * Checks the scheduling of timers and frame callbacks, then the show and hide animations that run
 * on it, and last the pixels an animated widget produces. Apart from one case on real timers, time
 * moves only when a test steps it, or advances the clock and pumps by hand. The presence cases
 * share a path: insert() or remove() starts an animation, step() carries it along and current()
 * shows the state reached. Work is tied to a context object and can be cancelled by id; an idle
 * ticker shows that none is left.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <string>
#include <vector>

#include "Overlay/MotionPresence.h"
#include "Overlay/OverlayMotion.h"
#include "Overlay/OverlayTicker.h"
#include "Overlay/WidgetMotionEffect.h"
#include "OverlayTestSupport.h"

using namespace pill;
using pill::test::SteppedTime;

namespace {

// GoogleTest builds a new fixture for each test, so no timer or clock reading carries over from
// one case to the next.
class OverlayTickerTest : public ::testing::Test {
protected:
    // Qt needs its application object before the first QWidget is constructed; the test bodies,
    // which build the widgets, run after this.
    void SetUp() override { pill::test::overlayApplication(); }
    SteppedTime time;
};

// An opaque red square.
class Square final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(255, 0, 0)); }
};

}  // namespace

TEST_F(OverlayTickerTest, TimersRunWhenDueInDeadlineOrder) {
    std::vector<std::string> log;
    QObject context;
    // Added in another order than they fall due, so running them in order of registration would
    // show in the log.
    time.ticker.after(0.11, &context, [&] { log.push_back("after 0.11"); });
    time.ticker.after(0.03, &context, [&] { log.push_back("after 0.03"); });
    const auto every = time.ticker.every(0.05, &context, [&] { log.push_back("every"); });
    // Would be due at 20 ms, so a cancel without effect would already show at the 29 ms check.
    const auto cancelled = time.ticker.after(0.02, &context, [&] { log.push_back("cancelled"); });
    time.ticker.cancel(cancelled);
    time.step(29, 1);
    EXPECT_TRUE(log.empty());
    time.step(1, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"after 0.03"}));
    // One late pump runs everything that fell due, in order; a repeating timer as often as it fell due.
    time.clock.advance(110);
    // The clock now stands at 140 ms: the repeats of 50 and 100 ms and the one-shot of 110 ms are
    // due, while the repeat of 150 ms is not.
    time.ticker.pump();
    EXPECT_EQ(log, (std::vector<std::string>{"after 0.03", "every", "every", "after 0.11"}));
    time.ticker.cancel(every);
    // One-shot timers leave the ticker once they have run, so the repeating one was the last work
    // in it.
    EXPECT_TRUE(time.ticker.isIdle());
}

TEST_F(OverlayTickerTest, WorkDiesWithItsContext) {
    int runs = 0;
    auto context = std::make_unique<QObject>();
    time.ticker.after(0.05, context.get(), [&] { ++runs; });
    time.ticker.onFrames(context.get(), [&](double) { ++runs; });
    EXPECT_FALSE(time.ticker.isIdle());
    // Destroying the context takes out both the timer and the frame callback, with no cancel()
    // call.
    context.reset();
    EXPECT_TRUE(time.ticker.isIdle());
    time.step(100);
    EXPECT_EQ(runs, 0);
}

TEST_F(OverlayTickerTest, FrameClientsGetTheClocksTime) {
    std::vector<double> frames;
    QObject context;
    const auto id = time.ticker.onFrames(&context, [&](double now) { frames.push_back(now); });
    time.step(48);
    // Steps are 16 ms unless given, so 48 ms makes three frames, with two intervals (0.032 s)
    // between the first and the last.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NEAR(frames[2] - frames[0], 0.032, 1e-9);
    EXPECT_DOUBLE_EQ(frames.back(), time.now());
    time.ticker.cancel(id);
    time.step(48);
    EXPECT_EQ(frames.size(), 3u);
}

TEST_F(OverlayTickerTest, RealDriveRunsATimerOnlyWhileThereIsWork) {
    OverlayTicker ticker(Clock::system(), OverlayTicker::Drive::realTimers);
    EXPECT_FALSE(ticker.isTicking());
    QObject context;
    const auto frames = ticker.onFrames(&context, [](double) {});
    EXPECT_TRUE(ticker.isTicking());
    ticker.cancel(frames);
    EXPECT_FALSE(ticker.isTicking());

    bool ran = false;
    ticker.after(0, &context, [&] { ran = true; });
    // Even a delay of zero waits for the event loop: after() returns with the callback still to
    // come.
    EXPECT_TRUE(ticker.isTicking());
    // Real time passes here, so the wait has a limit: a timer that never fires fails the test
    // instead of hanging it.
    QElapsedTimer waited;
    waited.start();
    while (!ran && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(ticker.isTicking());
}

TEST_F(OverlayTickerTest, PresenceInsertsFromTheActiveLookToTheIdentity) {
    QWidget host;
    auto* child = new Square(&host);
    // Hidden before the presence is built, so insert() has something to bring in; the removal
    // cases leave the child visible.
    child->hide();
    host.show();
    // Declared after the host, so it is destroyed first, while the child it works on still exists.
    MotionPresence presence(child, time.ticker);
    const WidgetTransition t = WidgetTransition::widgetPresence(false);
    presence.insert(t);
    EXPECT_TRUE(child->isVisible());
    // The starting look is in place before any frame has run, so the widget does not flash up in
    // its final look.
    EXPECT_EQ(presence.current(), t.insertion.active);
    EXPECT_TRUE(presence.effect()->isEnabled());
    time.step(1500);
    EXPECT_EQ(presence.current(), WidgetMotionModifier{});
    EXPECT_FALSE(presence.effect()->isEnabled());  // at rest the widget is drawn untouched
    EXPECT_FALSE(presence.isAnimating());
    EXPECT_TRUE(time.ticker.isIdle());
    presence.insert(t);  // already in: nothing replays
    EXPECT_EQ(presence.current(), WidgetMotionModifier{});
    EXPECT_TRUE(time.ticker.isIdle());
}

TEST_F(OverlayTickerTest, RemovedWidgetStaysUntilItsRemovalEnds) {
    QWidget host;
    auto* child = new Square(&host);
    host.show();
    MotionPresence presence(child, time.ticker);
    const WidgetTransition t = WidgetTransition::widgetPresence(false);
    int removed = 0;
    presence.remove(t, [&] { ++removed; });
    time.step(144, 1);  // hide lasts 0.15 s
    EXPECT_TRUE(child->isVisible());
    EXPECT_TRUE(presence.isRemoving());
    EXPECT_EQ(removed, 0);
    EXPECT_LT(presence.current().opacity, 0.2);
    // 164 ms in all, past the end of the removal: the widget is hidden, the callback has run and
    // the end look is kept.
    time.step(20, 1);
    EXPECT_FALSE(child->isVisible());
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(presence.current(), t.removal.active);
    time.step(500);
    EXPECT_EQ(removed, 1);
    // Removing what is already out reports at once.
    presence.remove(t, [&] { ++removed; });
    EXPECT_EQ(removed, 2);
}

TEST_F(OverlayTickerTest, SecondRemovalReportsToBothCallers) {
    QWidget host;
    auto* child = new Square(&host);
    host.show();
    MotionPresence presence(child, time.ticker);
    std::vector<int> reports;
    presence.remove(WidgetTransition::closeBadge(false), [&] { reports.push_back(1); });
    time.step(32);
    // Comes 32 ms into the first removal and joins it; both callbacks are kept and run in the
    // order of the calls.
    presence.remove(WidgetTransition::closeBadge(false), [&] { reports.push_back(2); });
    time.step(500);
    EXPECT_EQ(reports, (std::vector<int>{1, 2}));
    EXPECT_FALSE(child->isVisible());
}

TEST_F(OverlayTickerTest, InsertDuringRemovalTurnsBack) {
    QWidget host;
    auto* child = new Square(&host);
    host.show();
    MotionPresence presence(child, time.ticker);
    int removed = 0;
    presence.remove(WidgetTransition::sideButton(WidgetTransition::Edge::bottom, false), [&] { ++removed; });
    time.step(48, 1);
    const WidgetMotionModifier midway = presence.current();
    EXPECT_LT(midway.opacity, 1);
    // Turning back also drops the removal's callback, so the caller is not told that a widget now
    // staying has gone.
    presence.insert(WidgetTransition::sideButton(WidgetTransition::Edge::bottom, false));
    EXPECT_EQ(presence.current(), midway);  // from where it was, no jump
    time.step(1500);
    EXPECT_EQ(removed, 0);
    EXPECT_TRUE(child->isVisible());
    EXPECT_EQ(presence.current(), WidgetMotionModifier{});
}

TEST_F(OverlayTickerTest, ReducedRemovalIsAFadeOfAFixedLength) {
    QWidget host;
    auto* child = new Square(&host);
    host.show();
    MotionPresence presence(child, time.ticker);
    int removed = 0;
    presence.remove(WidgetTransition::closeBadge(true), [&] { ++removed; });
    // Steps of 1 ms put a frame at exactly 75 ms, half of 150 ms, where a linear fade stands at
    // 0.5; steps of 16 ms would pass from 64 to 80.
    time.step(75, 1);
    EXPECT_NEAR(presence.current().opacity, 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(presence.current().scale, 1);
    EXPECT_DOUBLE_EQ(presence.current().blur, 0);
    EXPECT_EQ(presence.current().offset, QPointF(0, 0));
    time.step(76, 1);
    EXPECT_EQ(removed, 1);
}

TEST_F(OverlayTickerTest, EffectDrawsScaleBlurOffsetAndOpacity) {
    pill::test::overlayApplication();
    QWidget host;
    // Lets pixels that nothing covers read as alpha 0, which the checks outside the square rely
    // on.
    host.setAttribute(Qt::WA_TranslucentBackground);
    host.resize(80, 80);
    auto* square = new Square(&host);
    square->setGeometry(20, 20, 40, 40);
    auto* effect = new WidgetMotionEffect(square);
    // The widget takes ownership of the effect, so the test does not delete it.
    square->setGraphicsEffect(effect);
    host.show();
    auto render = [&](WidgetMotionModifier m) {
        effect->setModifier(m);
        return host.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    };
    auto alpha = [](const QImage& img, int x, int y) { return qAlpha(img.pixel(x, y)); };

    QImage plain = render({});
    EXPECT_EQ(alpha(plain, 10, 40), 0);
    EXPECT_EQ(alpha(plain, 40, 40), 255);
    EXPECT_EQ(qRed(plain.pixel(40, 40)), 255);

    QImage half = render({0.5, 1, 0, {0, 0}});
    EXPECT_NEAR(alpha(half, 40, 40), 128, 2);

    // The square covers 20 to 60 both ways and moves to x 30 to 70, y 10 to 50. The point at x 65
    // lies outside the widget's own rectangle, so the effect has to draw beyond it.
    QImage moved = render({1, 1, 0, {10, -10}});
    EXPECT_EQ(alpha(moved, 25, 40), 0);     // left edge moved right by 10
    EXPECT_EQ(alpha(moved, 65, 40), 255);
    EXPECT_EQ(alpha(moved, 40, 55), 0);     // bottom edge moved up by 10

    QImage small = render({1, 0.5, 0, {0, 0}});  // about the centre: 30...50
    EXPECT_EQ(alpha(small, 27, 40), 0);
    EXPECT_EQ(alpha(small, 40, 40), 255);
    EXPECT_EQ(alpha(small, 52, 40), 0);

    QImage blurred = render({1, 1, 4, {0, 0}});
    EXPECT_EQ(alpha(blurred, 40, 40), 255);        // the middle stays solid
    EXPECT_NEAR(alpha(blurred, 20, 40), 128, 25);  // the edge is half covered
    EXPECT_GT(alpha(blurred, 16, 40), 0);          // and spreads outward
    EXPECT_LT(alpha(blurred, 16, 40), 100);
}
