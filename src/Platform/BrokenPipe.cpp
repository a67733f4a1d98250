/*
 * Installs the ignore disposition for SIGPIPE, with no other signals masked and no flags.
 */
#include "Platform/BrokenPipe.h"

#include <csignal>

namespace pill {

void ignoreBrokenPipeSignal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace pill
