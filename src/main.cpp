// The helper's entry. The application core (start-up order, host link, recorder, shutdown) joins here.
#include <csignal>
#include <cstdio>

#include "Services/HelperLog.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pill::HelperLog::write("helper started; waiting for SIGTERM");
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
