/*
 * Checks how the colour scheme and the reduced-motion setting are derived from environment
 * variables, from the desktop portal and from defaults. The value tests call the conversion
 * functions directly, while the others build a DesktopSettings against a missing bus, an empty bus
 * or a bus with a fake portal. For the latter, a private dbus-daemon is started first, then the
 * portal on its own thread, and the settings object last, since it reads the portal while it is
 * being constructed. The fixture clears both override variables, so a test sees an override only
 * if it sets one itself.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <vector>

#include "Overlay/DesktopSettings.h"
#include "OverlayTestSupport.h"
#include "support/TempDir.h"

using namespace pill;

namespace {

// Sets an environment variable for the length of a scope.
class ScopedEnv {
public:
    // A null value removes the variable for the scope. The old value is copied into a string
    // before the change, because the pointer from getenv() may not survive setenv().
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~ScopedEnv() {
        // The optional keeps a variable that was set but empty apart from one that was not set,
        // and each is restored as it was.
        if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

// A private session bus: its own dbus-daemon with no services to activate.
class PrivateBus {
public:
    PrivateBus() {
        const auto config = dir_ / "bus.conf";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the daemon reads it.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << (dir_ / "bus").string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        // Without forking, the daemon stays the direct child of this process, so the destructor
        // can kill it and wait for it. The printed address is how the tests learn where to
        // connect.
        daemon_.start("dbus-daemon", {"--nofork", "--nopidfile", "--print-address",
                                      QString::fromStdString("--config-file=" + config.string())});
        // If the daemon does not start or prints nothing within the waits, address_ stays empty,
        // which a test can check before going on.
        if (daemon_.waitForStarted(5000) && daemon_.waitForReadyRead(5000)) {
            address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        }
    }
    ~PrivateBus() {
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    const QString& address() const { return address_; }

private:
    // Declared first and so destroyed last: the directory holds the configuration and the socket
    // and must outlast the daemon.
    pill::test::TempDir dir_;
    QProcess daemon_;
    QString address_;
};

// The desktop portal's settings interface as a test double, on its own connection and thread so that the
// code under test can make blocking calls to it from the main thread.
class FakePortal final : public QThread {
public:
    FakePortal(QString address, std::map<std::pair<QString, QString>, QVariant> values, bool silent = false)
        : address_(std::move(address)), values_(std::move(values)), silent_(silent) {}
    // run() uses the members of this object, so the thread has to end before they are destroyed.
    // quit() leaves its event loop and wait() joins it.
    ~FakePortal() override {
        quit();
        wait();
    }
    // Blocks until the thread has claimed the service name or failed, so that settings built
    // afterwards find the portal there. It can be called once per object, since a promise hands
    // out its future a single time.
    bool startAndWait() {
        auto ready = ready_.get_future();
        start();
        return ready.get();
    }
    // Looks up the connection opened in run() by its name, so it works only after startAndWait()
    // has returned true. The value gets one variant layer, unlike the replies to Read.
    void emitChange(const QString& ns, const QString& key, const QVariant& value) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                         "org.freedesktop.portal.Settings", "SettingChanged");
        signal << ns << key << QVariant::fromValue(QDBusVariant(value));
        QDBusConnection(connectionName()).send(signal);
    }
    int reads() const { return reads_.load(); }

protected:
    void run() override {
        class Object final : public QDBusVirtualObject {
        public:
            explicit Object(FakePortal& owner) : owner_(owner) {}
            bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
                // Read takes a namespace and a key. Returning false tells QtDBus that the message
                // was not handled here.
                if (message.member() != "Read" || message.arguments().size() != 2) return false;
                // Counted before the silent case is considered, so questions that never get an
                // answer are counted too.
                ++owner_.reads_;
                if (owner_.silent_) return true;  // never answers
                const auto key = std::make_pair(message.arguments()[0].toString(), message.arguments()[1].toString());
                const auto found = owner_.values_.find(key);
                if (found == owner_.values_.end()) {
                    connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "no such key"));
                } else {
                    // As the portal does: the value wrapped in one variant more than the signature says.
                    const QVariant inner = QVariant::fromValue(QDBusVariant(found->second));
                    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(inner))));
                }
                return true;
            }
            QString introspect(const QString&) const override { return {}; }

        private:
            FakePortal& owner_;
        } object(*this);
        QDBusConnection bus = QDBusConnection::connectToBus(address_, connectionName());
        // The object is registered before the name is claimed: whoever sees the name on the bus
        // can already reach the object. A failed step skips the ones after it.
        const bool ok = bus.isConnected() &&
                        bus.registerVirtualObject("/org/freedesktop/portal/desktop", &object) &&
                        bus.registerService("org.freedesktop.portal.Desktop");
        // The result is set on success and on failure alike; otherwise startAndWait() would wait
        // forever.
        ready_.set_value(ok);
        if (ok) exec();
        bus.unregisterObject("/org/freedesktop/portal/desktop");
        QDBusConnection::disconnectFromBus(connectionName());
    }

private:
    // The object's address makes the name unique among portals alive at the same time, as QtDBus
    // keeps its connections by name for the whole process.
    QString connectionName() const { return QString("fake-portal-%1").arg(reinterpret_cast<quintptr>(this)); }
    QString address_;
    std::map<std::pair<QString, QString>, QVariant> values_;
    bool silent_;
    std::promise<bool> ready_;
    // Written on the portal's thread and read from the test's thread, hence atomic.
    std::atomic<int> reads_{0};
};

class DesktopSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { pill::test::overlayApplication(); }
    // Cleared for each test so that settings in the developer's own shell cannot decide the
    // result. A test's own ScopedEnv nests inside these and is undone first.
    ScopedEnv noScheme{"PILL_OVERLAY_COLOR_SCHEME", nullptr};
    ScopedEnv noMotion{"PILL_OVERLAY_REDUCE_MOTION", nullptr};
};

}  // namespace

TEST(DesktopSettingsValues, EnvironmentOverrides) {
    // Case is ignored but spaces are not trimmed, so " dark" counts as no override, just like an
    // unknown word or an unset variable.
    const std::vector<std::pair<const char*, std::optional<ColorScheme>>> schemes = {
        {"dark", ColorScheme::dark}, {"DARK", ColorScheme::dark}, {"light", ColorScheme::light},
        {"Light", ColorScheme::light}, {"", std::nullopt}, {"1", std::nullopt}, {" dark", std::nullopt},
        {nullptr, std::nullopt}};
    for (const auto& [value, want] : schemes) {
        SCOPED_TRACE(value ? value : "(unset)");
        EXPECT_EQ(colorSchemeOverride(value), want);
    }
    const std::vector<std::pair<const char*, std::optional<bool>>> motions = {
        {"1", true}, {"true", true}, {"YES", true}, {"on", true}, {"0", false}, {"false", false},
        {"No", false}, {"off", false}, {"", std::nullopt}, {"2", std::nullopt}, {nullptr, std::nullopt}};
    for (const auto& [value, want] : motions) {
        SCOPED_TRACE(value ? value : "(unset)");
        EXPECT_EQ(reduceMotionOverride(value), want);
    }
}

TEST(DesktopSettingsValues, PortalValues) {
    // Only the number 1 means dark; other numbers, even unknown ones such as 7, give light. A bool
    // or a string is refused although QVariant could convert it to 1, so the type has to be
    // checked before the value. Variant layers are removed first, here up to two.
    const std::vector<std::pair<QVariant, std::optional<ColorScheme>>> schemes = {
        {QVariant(1u), ColorScheme::dark},
        {QVariant(0u), ColorScheme::light},  // no preference
        {QVariant(2u), ColorScheme::light},  // prefers light
        {QVariant(7u), ColorScheme::light},
        {QVariant(1), ColorScheme::dark},
        {QVariant::fromValue(QDBusVariant(QVariant(1u))), ColorScheme::dark},
        {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(1u))))), ColorScheme::dark},
        {QVariant(QString("1")), std::nullopt},
        {QVariant(true), std::nullopt},
        {QVariant(), std::nullopt},
    };
    for (const auto& [value, want] : schemes) {
        SCOPED_TRACE(value.typeName() ? value.typeName() : "invalid");
        EXPECT_EQ(colorSchemeFromPortal(value), want);
    }
    const QString gnome = "org.gnome.desktop.interface", kde = "org.kde.kdeglobals.KDE";
    struct Case {
        QString ns, key;
        QVariant value;
        std::optional<bool> reduce;
    };
    // The sense is reversed: animations switched off means reduce motion. A duration factor of 0
    // does as well, while 0.5 only shortens animations and gives false. A wrong type or an unknown
    // key gives no answer, so it cannot be mistaken for a setting.
    const std::vector<Case> motions = {
        {gnome, "enable-animations", QVariant(false), true},
        {gnome, "enable-animations", QVariant(true), false},
        {gnome, "enable-animations", QVariant::fromValue(QDBusVariant(QVariant(false))), true},
        {gnome, "enable-animations", QVariant(0u), std::nullopt},
        {kde, "AnimationDurationFactor", QVariant(0.0), true},
        {kde, "AnimationDurationFactor", QVariant(0.5), false},
        {kde, "AnimationDurationFactor", QVariant(QString("x")), std::nullopt},
        {gnome, "gtk-theme", QVariant(false), std::nullopt},
    };
    for (const auto& c : motions) {
        SCOPED_TRACE((c.ns + " " + c.key).toStdString());
        EXPECT_EQ(reduceMotionFromPortal(c.ns, c.key, c.value), c.reduce);
    }
}

TEST_F(DesktopSettingsTest, NoBusMeansLightAndMotion) {
    for (const char* address : {"", "unix:path=/nonexistent/plovin-pill/bus"}) {
        SCOPED_TRACE(address);
        QElapsedTimer took;
        took.start();
        // The time-out is twice the limit checked next, so waiting for it even once would make the
        // test fail.
        DesktopSettings settings(address, 10000);
        EXPECT_LT(took.elapsed(), 5000);  // fails at once, without waiting for the time-out
        EXPECT_EQ(settings.appearance(), (DesktopAppearance{ColorScheme::light, false}));
        EXPECT_FALSE(settings.portalAnswered());
    }
}

TEST_F(DesktopSettingsTest, BusAddressFromTheEnvironment) {
    pill::test::TempDir runtime;
    {
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
        ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
        EXPECT_EQ(sessionBusAddress(), QString());  // no socket there: no bus, and nothing is launched
        // An empty ordinary file is enough: the function looks for the path and does not try to
        // connect.
        std::ofstream(runtime / "bus") << "";
        EXPECT_EQ(sessionBusAddress(), QString::fromStdString("unix:path=" + (runtime / "bus").string()));
    }
    // With the scope above closed, this variable is set again, and its value is returned
    // unchanged.
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/somewhere/bus");
    EXPECT_EQ(sessionBusAddress(), "unix:path=/somewhere/bus");
}

TEST_F(DesktopSettingsTest, EnvironmentOverridesWithoutABus) {
    ScopedEnv scheme("PILL_OVERLAY_COLOR_SCHEME", "dark");
    ScopedEnv motion("PILL_OVERLAY_REDUCE_MOTION", "1");
    DesktopSettings settings("", 100);
    EXPECT_EQ(settings.appearance(), (DesktopAppearance{ColorScheme::dark, true}));
}

TEST_F(DesktopSettingsTest, BusWithoutPortalMeansLightAndMotion) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    QElapsedTimer took;
    took.start();
    DesktopSettings settings(bus.address(), 10000);
    EXPECT_LT(took.elapsed(), 5000);  // the bus says at once that nobody owns the name
    EXPECT_EQ(settings.appearance(), (DesktopAppearance{ColorScheme::light, false}));
    EXPECT_FALSE(settings.portalAnswered());
}

TEST_F(DesktopSettingsTest, ReadsThePortalAndFollowsItsChanges) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    FakePortal portal(bus.address(), {{{"org.freedesktop.appearance", "color-scheme"}, QVariant(1u)},
                                      {{"org.gnome.desktop.interface", "enable-animations"}, QVariant(false)}});
    ASSERT_TRUE(portal.startAndWait());
    // The constructor blocks on its questions while the portal answers from its own thread. On a
    // single thread the two would wait for each other.
    DesktopSettings settings(bus.address(), 2000);
    EXPECT_TRUE(settings.portalAnswered());
    EXPECT_EQ(settings.appearance(), (DesktopAppearance{ColorScheme::dark, true}));

    int changes = 0;
    QObject::connect(&settings, &DesktopSettings::changed, [&] { ++changes; });
    portal.emitChange("org.freedesktop.appearance", "color-scheme", QVariant(2u));
    // The change signal is delivered through this thread's event loop, so events are processed
    // until it arrives, for at most 5 seconds.
    QElapsedTimer waited;
    waited.start();
    while (changes == 0 && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(changes, 1);
    // Only the colour scheme was announced; the reduced motion read at the start must be kept.
    EXPECT_EQ(settings.appearance(), (DesktopAppearance{ColorScheme::light, true}));
}

TEST_F(DesktopSettingsTest, EnvironmentWinsOverThePortal) {
    PrivateBus bus;
    // Both portal values are the opposite of the overrides set below, dark against light and
    // reduced against full motion, so each override has to win by itself.
    FakePortal portal(bus.address(), {{{"org.freedesktop.appearance", "color-scheme"}, QVariant(1u)},
                                      {{"org.kde.kdeglobals.KDE", "AnimationDurationFactor"}, QVariant(0.0)}});
    ASSERT_TRUE(portal.startAndWait());
    ScopedEnv scheme("PILL_OVERLAY_COLOR_SCHEME", "light");
    ScopedEnv motion("PILL_OVERLAY_REDUCE_MOTION", "0");
    DesktopSettings settings(bus.address(), 2000);
    // The portal is still asked when both values are overridden.
    EXPECT_TRUE(settings.portalAnswered());
    EXPECT_EQ(settings.appearance(), (DesktopAppearance{ColorScheme::light, false}));
}

TEST_F(DesktopSettingsTest, APortalThatNeverAnswersCostsOneTimeOut) {
    PrivateBus bus;
    FakePortal portal(bus.address(), {}, /*silent=*/true);
    ASSERT_TRUE(portal.startAndWait());
    QElapsedTimer took;
    took.start();
    // With a time-out of 200 ms the limit below is loose on purpose; the count of reads is the
    // exact check that the wait was not repeated for other keys.
    DesktopSettings settings(bus.address(), 200);
    EXPECT_LT(took.elapsed(), 5000);
    EXPECT_EQ(portal.reads(), 1);  // no further questions once the first went unanswered
    EXPECT_EQ(settings.appearance(), (DesktopAppearance{ColorScheme::light, false}));
    EXPECT_FALSE(settings.portalAnswered());
}
