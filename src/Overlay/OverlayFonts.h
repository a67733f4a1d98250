#pragma once
// The overlay's typeface: Inter, loaded from the files the setup installs so that text looks the same
// whatever the desktop's font settings are; the system's sans family when the files are missing. Sizes are
// in points of the overlay's geometry, which are the toolkit's logical pixels. Main thread only (after the
// application object exists).
#include <QFont>
#include <QString>

namespace pill::OverlayFonts {

// The family in use: "Inter" once its files loaded, else the system's general font family.
QString family();
// Whether Inter's files were found and loaded.
bool isBundledFamilyLoaded();
QFont font(double size, QFont::Weight weight = QFont::Normal);

}  // namespace pill::OverlayFonts
