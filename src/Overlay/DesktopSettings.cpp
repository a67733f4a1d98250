/*
 * Reads the portal with blocking calls in the constructor, then follows its SettingChanged signal.
 * Raw values pass through unwrap() and a parser that gives nullopt for what it cannot use, which
 * leaves the current value or default in place. applyOverrides() runs last on both paths, so the
 * environment wins over the portal, and changed() is emitted only when the resulting appearance
 * differs.
 */
#include "Overlay/DesktopSettings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>

#include <atomic>
#include <cstdlib>
#include <strings.h>

namespace pill {

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";

bool equalsIgnoringCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The portal's Read wraps the value in one variant more than its signature says.
QVariant unwrap(QVariant v) {
    // Peels at most three layers and stops at the first plain value: a variant in a variant around
    // the unsigned integer 1 yields 1 after two rounds.
    for (int i = 0; i < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++i) {
        v = v.value<QDBusVariant>().variant();
    }
    return v;
}

std::optional<QVariant> readSetting(const QDBusConnection& bus, const QString& nameSpace, const QString& key,
                                    int timeoutMs) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Read");
    call << nameSpace << key;
    // Blocks the calling thread until the answer or the time-out. An error reply and a time-out
    // both come back as something other than a ReplyMessage, so they end in nullopt alike.
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return unwrap(reply.arguments().front());
}

}  // namespace

std::optional<ColorScheme> colorSchemeOverride(const char* value) {
    // std::getenv gives null for an unset variable, which strcasecmp must not receive.
    if (!value) return std::nullopt;
    if (equalsIgnoringCase(value, "dark")) return ColorScheme::dark;
    if (equalsIgnoringCase(value, "light")) return ColorScheme::light;
    return std::nullopt;
}

std::optional<bool> reduceMotionOverride(const char* value) {
    if (!value) return std::nullopt;
    for (const char* yes : {"1", "true", "yes", "on"}) {
        if (equalsIgnoringCase(value, yes)) return true;
    }
    for (const char* no : {"0", "false", "no", "off"}) {
        if (equalsIgnoringCase(value, no)) return false;
    }
    return std::nullopt;
}

std::optional<ColorScheme> colorSchemeFromPortal(const QVariant& value) {
    const QVariant v = unwrap(value);
    switch (v.typeId()) {
    // Integers of several widths are accepted; a string or a boolean falls to nullopt and so does
    // not count as light.
    case QMetaType::UInt:
    case QMetaType::Int:
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::Short:
    case QMetaType::ULongLong:
    case QMetaType::LongLong:
        return v.toLongLong() == 1 ? ColorScheme::dark : ColorScheme::light;
    default:
        return std::nullopt;
    }
}

std::optional<bool> reduceMotionFromPortal(const QString& nameSpace, const QString& key, const QVariant& value) {
    const QVariant v = unwrap(value);
    if (nameSpace == "org.gnome.desktop.interface" && key == "enable-animations") {
        if (v.typeId() != QMetaType::Bool) return std::nullopt;
        // The setting says that animations are on, the result that motion is reduced, hence the
        // negation.
        return !v.toBool();
    }
    if (nameSpace == "org.kde.kdeglobals.KDE" && key == "AnimationDurationFactor") {
        bool ok = false;
        const double factor = v.toDouble(&ok);
        if (!ok) return std::nullopt;
        return factor <= 0;
    }
    // settingChanged() relies on this nullopt to ignore signals about unrelated keys.
    return std::nullopt;
}

QString sessionBusAddress() {
    // A variable that is set but empty counts as unset and falls through to the socket.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        return QString::fromLocal8Bit(address);
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const QString socket = QString::fromLocal8Bit(runtime) + "/bus";
        if (QFileInfo(socket).exists()) return "unix:path=" + socket;
    }
    return {};
}

DesktopSettings::DesktopSettings(const QString& busAddress, int timeoutMs, QObject* parent) : QObject(parent) {
    static std::atomic<int> serial{0};
    if (!busAddress.isEmpty()) {
        // Qt shares connections by name, so the serial gives each instance its own and the
        // destructor closes no other instance's connection.
        connectionName_ = QString("pill-desktop-settings-%1").arg(serial++);
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress, connectionName_);
        if (bus.isConnected()) {
            if (auto v = readSetting(bus, "org.freedesktop.appearance", "color-scheme", timeoutMs)) {
                // Set before the value is parsed: an answer of an unusable type still shows that
                // the portal is there.
                portalAnswered_ = true;
                if (auto scheme = colorSchemeFromPortal(*v)) appearance_.colorScheme = *scheme;
            }
            // Skip the motion questions when the portal did not even answer the first one.
            if (portalAnswered_) {
                const std::pair<const char*, const char*> motionKeys[] = {
                    {"org.gnome.desktop.interface", "enable-animations"},
                    {"org.kde.kdeglobals.KDE", "AnimationDurationFactor"}};
                // The first usable answer wins; a missing or unusable one moves on to the next
                // key. With the default 500 ms, the colour read and these two can block for up to
                // 1500 ms together.
                for (const auto& [ns, key] : motionKeys) {
                    auto v = readSetting(bus, ns, key, timeoutMs);
                    if (!v) continue;
                    if (auto reduce = reduceMotionFromPortal(ns, key, *v)) {
                        appearance_.reduceMotion = *reduce;
                        break;
                    }
                }
                // The slot is matched by its signature text at run time, so changing the parameter
                // types of settingChanged() breaks the connection without a compile error. Without
                // a first answer there is no subscription, and the appearance stays fixed.
                bus.connect(kService, kPath, kInterface, "SettingChanged", this,
                            SLOT(settingChanged(QString, QString, QDBusVariant)));
            }
        }
    }
    applyOverrides();
}

DesktopSettings::~DesktopSettings() {
    // The name is set even when connecting failed, so a failed connection is removed from Qt's
    // list too.
    if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

void DesktopSettings::applyOverrides() {
    if (auto scheme = colorSchemeOverride(std::getenv("PILL_OVERLAY_COLOR_SCHEME"))) appearance_.colorScheme = *scheme;
    if (auto reduce = reduceMotionOverride(std::getenv("PILL_OVERLAY_REDUCE_MOTION"))) appearance_.reduceMotion = *reduce;
}

void DesktopSettings::settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value) {
    // The copy is compared after the overrides. With PILL_OVERLAY_COLOR_SCHEME=dark and a portal
    // change to light, the field turns light, then dark again, and no signal goes out.
    const DesktopAppearance before = appearance_;
    if (nameSpace == "org.freedesktop.appearance" && key == "color-scheme") {
        if (auto scheme = colorSchemeFromPortal(value.variant())) appearance_.colorScheme = *scheme;
    } else if (auto reduce = reduceMotionFromPortal(nameSpace, key, value.variant())) {
        appearance_.reduceMotion = *reduce;
    }
    applyOverrides();
    if (appearance_ != before) emit changed();
}

}  // namespace pill
