#include "Overlay/ToolkitApplication.h"

#include <QApplication>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

namespace pill {

namespace {

constexpr const char* kInputMethodVariable = "QT_IM_MODULE";

// Sets an environment variable for as long as it lives, then puts back what was there (or nothing).
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* before = std::getenv(name)) before_ = before;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (before_) {
            ::setenv(name_, before_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> before_;
};

}  // namespace

std::unique_ptr<QApplication> makeToolkitApplication(int& argc, char** argv) {
    // Without the desktop's settings Qt asks for no theme but its own generic one, whatever desktop the
    // session names, so no theme plugin is looked for.
    QGuiApplication::setDesktopSettingsAware(false);
    // The platform picks its input method from this variable while the application object is made, and
    // only then; "none" is no input method at all (an unknown name would fall back to the compose one).
    const ScopedVariable noInputMethod(kInputMethodVariable, "none");
    auto application = std::make_unique<QApplication>(argc, argv);
    // Qt has just taken the user's locale for every category of the C library. Numbers go back to the C
    // form: the log lines the host reads, and whatever our libraries write or read, must say -42.5 under
    // any locale, as they do without a display. The other categories (characters, for input and file
    // names; messages) stay the user's. Set at once, before the helper starts threads that write numbers
    // (setlocale is no safe change while others format).
    std::setlocale(LC_NUMERIC, "C");
    return application;
}

}  // namespace pill
