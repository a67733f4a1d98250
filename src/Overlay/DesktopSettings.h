#pragma once
// The desktop's wishes that the overlay follows: dark or light, and whether to reduce motion.
//
// Read from the desktop portal on the session bus (org.freedesktop.portal.Settings): the colour scheme is
// "color-scheme" of "org.freedesktop.appearance" (1 is dark, anything else light); motion is reduced when
// the desktop switches its animations off ("enable-animations" false in "org.gnome.desktop.interface", or
// "AnimationDurationFactor" 0 in "org.kde.kdeglobals.KDE"). The environment overrides each one:
// PILL_OVERLAY_COLOR_SCHEME=dark|light and PILL_OVERLAY_REDUCE_MOTION=1|0 (also true/false, yes/no, on/off).
// No bus, no portal or no answer within the time-out gives light and motion on: a missing desktop never
// holds the overlay up. Later changes on the portal arrive as changed(). Main thread only.
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <optional>

#include "Overlay/OverlayStyle.h"

namespace pill {

struct DesktopAppearance {
    ColorScheme colorScheme = ColorScheme::light;
    bool reduceMotion = false;
    bool operator==(const DesktopAppearance&) const = default;
};

// The environment's overrides; nullopt for an unset or unrecognised value.
std::optional<ColorScheme> colorSchemeOverride(const char* value);
std::optional<bool> reduceMotionOverride(const char* value);
// The portal's values, unwrapped from their variants; nullopt when the value has another type.
std::optional<ColorScheme> colorSchemeFromPortal(const QVariant& value);
std::optional<bool> reduceMotionFromPortal(const QString& nameSpace, const QString& key, const QVariant& value);

// The session bus as the environment names it: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in
// XDG_RUNTIME_DIR when it exists, else empty (no bus: nothing is started to get one).
QString sessionBusAddress();

class DesktopSettings final : public QObject {
    Q_OBJECT
public:
    // Reads the settings at once, waiting at most timeoutMs for each answer of the portal.
    explicit DesktopSettings(const QString& busAddress = sessionBusAddress(), int timeoutMs = 500,
                             QObject* parent = nullptr);
    ~DesktopSettings() override;

    DesktopAppearance appearance() const { return appearance_; }
    // Whether the portal answered at all (false: the defaults and overrides are in use).
    bool portalAnswered() const { return portalAnswered_; }

signals:
    void changed();

private slots:
    void settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    void applyOverrides();

    QString connectionName_;
    DesktopAppearance appearance_;
    bool portalAnswered_ = false;
};

}  // namespace pill
