// Waiting without spinning. Every wait of the link layer goes through these
// functions so that the front end can keep its windows alive while an exchange
// blocks the thread: the registered wait hook runs a few times a second,
// whether or not the awaited data keeps coming.
#pragma once

#include <cstdint>
#include <functional>

struct pollfd;

namespace kestrel {

// Milliseconds on a monotonic clock (the link layer's tick count).
uint32_t TickCountMs();

// Installs the hook that every wait calls; an empty function removes it.
void SetWaitHook(std::function<void()> hook);
// Runs the hook once (nothing when none is installed or it is already running).
void RunWaitHook();

// The longest stretch a wait goes without running the hook.
constexpr int WaitHookSliceMs = 50;

// Sleeps for ms milliseconds, running the hook between slices.
void SleepMs(int ms);

// poll() for up to timeoutMs (negative: no limit), in slices with the hook run
// between them, and at least once a slice while the descriptors keep being
// ready. Returns poll's result: > 0 ready, 0 timed out, < 0 error.
int PollWithHook(pollfd* fds, unsigned count, int timeoutMs);

// The user asked to quit while an exchange waited. From then on every wait
// returns at once (a poll as timed out); the front end closes the links and
// ends the program when the exchange has unwound.
// Safe to call from a signal handler.
void RequestQuit();
bool QuitRequested();
// Forgets a quit request (tests that run several programs in one process).
void ClearQuitRequest();

} // namespace kestrel
