/*
 * Turns SIGINT and SIGTERM into the return value of an ordinary call, and lets writes to closed
 * connections fail without ending the process. Blocking must come before other threads start: a
 * thread with the signals unblocked could take one before sigwait does.
 */
#include "coordinator/termination_signal.h"

#include <pthread.h>
#include <signal.h>

namespace quintarel::coordinator {

namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForTerminationSignal() {
    const sigset_t set = terminationSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    return signal;
}

}  // namespace quintarel::coordinator

namespace quintarel::coordinator {

// With SIGPIPE ignored, such a write returns EPIPE; the setting holds for the whole process, not
// one thread.
void ignoreBrokenPipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace quintarel::coordinator
