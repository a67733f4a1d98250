/*
 * Picks the overlay's font family on first request and builds fonts from it. loaded() searches the
 * disk and keeps its answer in a function-local static, so family(), isBundledFamilyLoaded() and
 * font() agree for the rest of the run, and files installed later go unnoticed.
 */
#include "Overlay/OverlayFonts.h"

#include <QFileInfo>
#include <QFontDatabase>

#include <cmath>

namespace pill::OverlayFonts {

namespace {

struct Loaded {
    QString family;
    bool bundled = false;
};

const Loaded& loaded() {
    static const Loaded result = [] {
        Loaded l;
        const char* folders[] = {"/usr/share/fonts/opentype/inter", "/usr/share/fonts/truetype/inter"};
        const char* files[] = {"Inter-Regular", "Inter-Medium", "Inter-SemiBold", "Inter-Bold"};
        for (const char* folder : folders) {
            for (const char* file : files) {
                for (const char* ext : {".otf", ".ttf"}) {
                    const QString path = QString("%1/%2%3").arg(folder, file, ext);
                    if (!QFileInfo::exists(path)) continue;
                    const int id = QFontDatabase::addApplicationFont(path);
                    const QStringList families = QFontDatabase::applicationFontFamilies(id);
                    if (id >= 0 && !families.isEmpty()) {
                        // Each file that loads overwrites the name, so the last one decides it; a
                        // single file is enough to count as bundled.
                        l.family = families.front();
                        l.bundled = true;
                    }
                }
            }
            if (l.bundled) break;
        }
        if (!l.bundled) l.family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
        return l;
    }();
    return result;
}

}  // namespace

QString family() { return loaded().family; }
bool isBundledFamilyLoaded() { return loaded().bundled; }

QFont font(double size, QFont::Weight weight) {
    QFont f(family());
    // Rounded to whole pixels and kept at 1 or more, as setPixelSize needs: 12.5 gives 13, 0.3
    // gives 1.
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    f.setWeight(weight);
    f.setStyleHint(QFont::SansSerif);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

}  // namespace pill::OverlayFonts
