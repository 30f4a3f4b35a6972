#pragma once

// Writing to a peer that closed (a TLS server, a runner child that stopped reading) raises SIGPIPE,
// which would end the whole program. The signal is held back on the calling thread while a
// SigpipeHeld lives, and one raised meanwhile is dropped.

#include <pthread.h>

#include <csignal>
#include <ctime>

namespace runner_host::detail {

class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }

    ~SigpipeHeld() {
        const timespec at_once{};
        while (sigtimedwait(&pipe_, nullptr, &at_once) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
};

} // namespace runner_host::detail
