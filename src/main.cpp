// The helper's entry: keeps the host's frame stream clean, sets up signals, makes this the one running
// helper, builds the application delegate and runs the main loop until termination: on Qt's event loop
// when an X display can be reached (the overlay lives there, in a module loaded only then), on its own loop
// without one.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AppDelegate.h"
#include "OverlayModule.h"
#include "Platform/BrokenPipe.h"
#include "Platform/MainLoop.h"
#include "Platform/SingleInstance.h"
#include "Platform/X11Display.h"
#include "Services/HelperLog.h"
#include "Services/LaunchOptions.h"

namespace {

bool hasArgument(int argc, char** argv, const char* wanted) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], wanted) == 0) return true;
    }
    return false;
}

// Opens each standard descriptor the process was started without (as "<&- >&- 2>&-" leave them) onto
// /dev/null, standard input for reading and the others for writing. Otherwise the next descriptors the
// helper opens take their numbers: every log line for standard error would be written into whatever took
// descriptor 2 (the main loop's wake counter, say) instead of going nowhere. Which ones were closed.
std::array<bool, 3> openClosedStandardDescriptors() {
    std::array<bool, 3> closed{};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed[static_cast<size_t>(fd)] = true;
        // The lower ones are open by now: the lowest free descriptor, which open() takes, is this one.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened > fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    return closed;
}

// Qt ends the process itself, with exit(1) on the main thread, when the X server goes away while the helper
// runs. What to do first then, while the main loop's owners still exist.
std::function<void()> beforeToolkitExit;

void runBeforeToolkitExit() {
    if (beforeToolkitExit) beforeToolkitExit();
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor of its own.
    const std::array<bool, 3> closedAtStart = openClosedStandardDescriptors();
    // One malloc heap for every thread, set before any thread exists. By default glibc gives each thread
    // that allocates a heap of its own, and each keeps its own free memory resident; the helper's threads
    // allocate little once a session runs (the capture threads nothing), so sharing one costs no CPU that
    // shows and keeps the peak resident memory of a recording about 1.5 MB lower.
    mallopt(M_ARENA_MAX, 1);
    // The ONNX Runtime we run the voice model on keeps, from the moment its environment is made, a queue
    // of usage telemetry and a device identifier in the user's cache folder. Nothing about a meeting
    // recorder's use is anyone else's business: switched off here, while the process is still one thread
    // (no other thread can be reading the environment) and before the runtime's environment exists. It
    // also keeps about 1 MB of the runtime's bookkeeping out of memory.
    setenv("ORT_DISABLE_TELEMETRY", "1", 1);

    // Standard input/output transport: before anything can print, keep the descriptors the host talks on
    // and point standard output at standard error, so no log line can ever enter the frame stream.
    // A descriptor the helper was started without (/dev/null now), or any of these failing, ends the helper
    // at once: without the host's two it would wait on a link it does not have, and with standard output
    // still the host's stream every log line would land among the frames.
    int stdioIn = -1;
    int stdioOut = -1;
    if (hasArgument(argc, argv, "--bridge-stdio")) {
        const char* const names[] = {"standard input", "standard output", "standard error"};
        const char* failed = nullptr;
        int error = EBADF;
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO && !failed; ++fd) {
            if (closedAtStart[static_cast<size_t>(fd)]) failed = names[fd];
        }
        if (!failed) {
            if ((stdioIn = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)) < 0) failed = names[STDIN_FILENO];
            else if ((stdioOut = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) < 0) failed = names[STDOUT_FILENO];
            else if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) failed = names[STDERR_FILENO];
            if (failed) error = errno;
        }
        if (failed) {
            pill::HelperLog::write(std::string("cannot keep standard input/output for the host link: ") + failed +
                                   " (" + std::strerror(error) + ")");
            return EXIT_FAILURE;
        }
    }

    // A closed peer must give a write error, not end the helper.
    pill::ignoreBrokenPipeSignal();
    // SIGTERM is read on the main loop through a descriptor; block it before any thread exists so that
    // every thread inherits the mask. A hangup or an interrupt ends the helper the same way, the session
    // finished first: logind follows its SIGTERM with SIGHUP when a login session ends. One that the helper
    // was started ignoring (nohup) stays ignored.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    for (int signalNumber : {SIGHUP, SIGINT}) {
        struct sigaction inherited {};
        if (sigaction(signalNumber, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN) {
            sigaddset(&termination, signalNumber);
        }
    }
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    int signalFd = signalfd(-1, &termination, SFD_CLOEXEC | SFD_NONBLOCK);

    std::vector<std::string> arguments = pill::LaunchOptions::argumentsOf(argc, argv);
    std::vector<std::string> urls;
    for (const auto& a : arguments) {
        if (a.rfind("plovin-pill:", 0) == 0) urls.push_back(a);
    }
    // A process started only to deliver a URL hands it to the running helper and leaves it alone: once a
    // helper has answered, starting would end it. One URL goes, as a launch with several toggles once (the
    // receiver acts on the first of its scheme, and every one here has it).
    const auto handedOver = [&urls] { return !urls.empty() && pill::SingleInstance().deliverUrl(urls.front()); };
    if (handedOver()) return 0;

    // The toolkit only on a display it can reach: it would end the process otherwise, and without one its
    // libraries are not even loaded. Without a display, or without the overlay module, the helper runs as
    // before, with no overlay.
    std::unique_ptr<pill::OverlayModule> overlay;
    auto destroyDesktop = [&overlay](pill::DesktopApplication* application) {
        overlay->table().destroyApplication(application);
    };
    std::unique_ptr<pill::DesktopApplication, decltype(destroyDesktop)> desktop(nullptr, destroyDesktop);
    const pill::X11Display display = pill::X11Display::fromEnvironment();
    if (display.reachable) {
        std::string error;
        overlay = pill::OverlayModule::load(pill::OverlayModule::besideExecutable(), error);
        if (overlay) {
            desktop.reset(overlay->table().makeApplication(argc > 0 ? argv[0] : "plovin-pill"));
        } else {
            pill::HelperLog::writeStdout("overlay disabled: overlay module not loaded (" + error + ")");
        }
    } else {
        pill::HelperLog::writeStdout("overlay disabled: no display (" + display.reason + ")");
    }

    pill::MainLoop mainLoop;
    std::shared_ptr<pill::AppDelegate> delegate;
    bool terminating = false;
    auto terminate = [&mainLoop, &delegate, &terminating] {
        mainLoop.async([&mainLoop, &delegate, &terminating] {
            if (terminating) return;
            terminating = true;
            if (delegate) delegate->applicationWillTerminate();
            mainLoop.quit();
        });
    };

    auto environment = pill::AppDelegate::Environment::forProcess(arguments, mainLoop, terminate, stdioIn, stdioOut);
    if (desktop) {
        // The overlay panel is made on the toolkit's thread, while the application object lives.
        environment.makeOverlayController = [&mainLoop, makePanel = overlay->table().makePanel](
                                                    pill::BridgeAppState& appState,
                                                    pill::OverlayStateStore& overlayStateStore,
                                                    pill::OverlayLayoutPreferencesStore& layoutStore) {
            return makePanel(appState, overlayStateStore, layoutStore, mainLoop);
        };
    }
    delegate = std::make_shared<pill::AppDelegate>(std::move(environment));

    if (signalFd >= 0) {
        mainLoop.watchFd(signalFd, [signalFd, &delegate, handled = false]() mutable {
            signalfd_siginfo info;
            int first = 0;
            while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (first == 0) first = static_cast<int>(info.ssi_signo);
            }
            // Once: logind's SIGHUP after its SIGTERM finds the helper already ending.
            if (first != 0 && delegate && !handled) {
                handled = true;
                delegate->handleTerminationSignal(first);
            }
        });
    }

    auto instance = std::make_unique<pill::SingleInstance>();
    mainLoop.async([&] {
        // From ending the running helper to listening in its place, one starting helper at a time.
        pill::UniqueFd startUpTurn;
        if (!delegate->isRunningUnitTests()) {
            startUpTurn = instance->awaitStartUpTurn();
            // A URL that found no helper listening may have come while one was starting: that one listens
            // now, and is handed the URL instead of being ended.
            if (handedOver()) {
                startUpTurn.close();
                terminate();
                return;
            }
        }
        delegate->applicationDidFinishLaunching();
        if (!delegate->isRunningUnitTests()) {
            const bool listening = instance->listen([terminate] { terminate(); },
                                                   [&mainLoop, &delegate](const std::string& url) {
                                                       mainLoop.async([&delegate, url] { delegate->openURLs({url}); });
                                                   });
            // A helper started later will find none running, and run beside this one.
            if (!listening) {
                const int error = errno;
                pill::HelperLog::writeStdout("single instance disabled: cannot listen at " + instance->socketPath() +
                                             " (" + std::strerror(error) + ")");
            }
        }
        startUpTurn.close();
        if (!urls.empty()) delegate->openURLs(urls);
    });
    if (desktop) {
        // A display that goes away must not cost the session. Should Qt end the process without its warning
        // first (warnings switched off, say), the session is finished and the host told through the normal
        // termination before the process ends.
        const std::thread::id mainThread = std::this_thread::get_id();
        beforeToolkitExit = [&delegate, &terminating, mainThread] {
            if (std::this_thread::get_id() != mainThread || terminating) return;
            terminating = true;
            if (delegate) delegate->applicationWillTerminate();
            delegate.reset();
        };
        std::atexit(runBeforeToolkitExit);
        // Where Qt lets the helper know first, the session is not even interrupted: the helper goes on
        // as one started without a display, on its own loop, from inside Qt's, which it never goes back
        // to, and ends there as it would have here.
        const auto goOnWithoutDisplay = [&](int connectionError) {
            pill::HelperLog::writeStdout("overlay disabled: display lost (the connection to the X server at " +
                                         display.name + " broke, X connection error " +
                                         std::to_string(connectionError) + "); the helper goes on without it");
            if (delegate) delegate->displayLost();
            mainLoop.run();
            delegate.reset();
            instance.reset();
            // Nothing of Qt may run again, its exit work included.
            std::_Exit(EXIT_SUCCESS);
        };
        overlay->table().runApplication(*desktop, mainLoop, goOnWithoutDisplay);
        beforeToolkitExit = nullptr;
    } else {
        mainLoop.run();
    }
    // The panel went at termination; the delegate goes before the toolkit it may have used.
    delegate.reset();
    desktop.reset();
    return 0;
}
