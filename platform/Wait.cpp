#include "platform/Wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <thread>
#include <utility>

namespace kestrel {

namespace {
std::function<void()> waitHook;
// The hook's bookkeeping is each thread's own; only the main thread of a
// program that sets a hook waits with it in practice.
thread_local bool hookRunning = false;
// Set by signal handlers too.
std::atomic<bool> quitRequested = false;
thread_local uint32_t lastHookRun = 0;

int SinceLastHookRun() {
    return static_cast<int>(TickCountMs() - lastHookRun);
}

// A wait that has passed a whole slice since the hook last ran runs it now.
void RunWaitHookIfDue() {
    if (SinceLastHookRun() >= WaitHookSliceMs) RunWaitHook();
}
} // namespace

uint32_t TickCountMs() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SetWaitHook(std::function<void()> hook) {
    waitHook = std::move(hook);
}

void RunWaitHook() {
    // A hook that itself waits must not recurse into itself. The slice is
    // counted from here even without a hook, so a wait never slices finer.
    if (waitHook && !hookRunning) {
        hookRunning = true;
        waitHook();
        hookRunning = false;
    }
    lastHookRun = TickCountMs();
}

void RequestQuit() {
    quitRequested = true;
}

bool QuitRequested() {
    return quitRequested;
}

void ClearQuitRequest() {
    quitRequested = false;
}

void SleepMs(int ms) {
    const uint32_t start = TickCountMs();
    for (;;) {
        if (quitRequested) return;
        const int elapsed = static_cast<int>(TickCountMs() - start);
        if (elapsed >= ms) return;
        const int slice = std::min(ms - elapsed, WaitHookSliceMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        RunWaitHookIfDue();
    }
}

int PollWithHook(pollfd* fds, unsigned count, int timeoutMs) {
    const uint32_t start = TickCountMs();
    for (;;) {
        if (quitRequested) return 0;
        // Each slice ends when the hook is due, so that it runs a few times a
        // second however the wait is cut up by its callers.
        int slice = std::max(WaitHookSliceMs - SinceLastHookRun(), 1);
        if (timeoutMs >= 0) {
            const int left = timeoutMs - static_cast<int>(TickCountMs() - start);
            if (left <= 0) return ::poll(fds, count, 0);
            slice = std::min(left, slice);
        }
        const int ready = ::poll(fds, count, slice);
        const int error = errno;
        // Data that keeps coming must not keep the hook from running.
        RunWaitHookIfDue();
        if (quitRequested) return 0;
        if (ready != 0) {
            if (ready < 0 && error == EINTR) continue;
            errno = error;
            return ready;
        }
    }
}

} // namespace kestrel
