#pragma once
// The whole panel in the picture tool: each presentation inside its panel, at the panel's size, as the
// window controller shows it (the panel's transparent margin included), once as it rests and once hovered.
#include <QString>

#include "Overlay/OverlayStyle.h"

namespace pill {

// Writes panel-<state>.png files into outDir; false when one could not be written.
bool renderPanelPictures(const QString& outDir, ColorScheme scheme, bool reduceMotion);

}  // namespace pill
