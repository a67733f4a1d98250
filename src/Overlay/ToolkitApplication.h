#pragma once
// The toolkit's application object as the overlay needs it, and no more of the desktop than that. The
// overlay paints with its own palette and fonts and never takes the keyboard, so Qt is kept from loading
// what it would otherwise load for an ordinary application of the desktop:
// - the desktop's platform theme: under GNOME and the desktops built like it Qt loads its GTK 3 theme
//   plugin where it is installed (Debian recommends it with Qt), and with it GTK, which made an idle
//   helper on a display three times its size (about 100 MB resident instead of 34);
// - an input-method plugin (QT_IM_MODULE, e.g. "ibus", or the compose-key one by default).
// The program's environment is as it was once the object exists, so the programs the helper starts still
// get the user's input method. The C library keeps the user's locale that Qt sets, except for numbers,
// which it writes and reads in the C form (a point before the decimals) whatever the locale.
//
// Main thread only, before any other application object; one per process.
#include <memory>

class QApplication;

namespace pill {

// `argc` and `argv` must outlive the application object, as Qt requires.
std::unique_ptr<QApplication> makeToolkitApplication(int& argc, char** argv);

}  // namespace pill
