/*
 * Wraps a serial terminal's descriptor, opened non-blocking and held exclusively by both flock and
 * the terminal's exclusive flag; the destructor undoes these in reverse. A refused open records
 * the path and the lock holder for LastSerialBusy. Reads and writes never block and pass each
 * transferred chunk to an optional process-wide tap. Waiting is done separately through poll.
 */
#include "platform/SerialDevice.h"

#include "platform/SerialPorts.h"
#include "platform/Wait.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kestrel {

namespace {

// Repeats an ioctl that a signal interrupted; any other failure returns nonzero with errno set.
int IoctlRetrying(int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Returns -1 when the count cannot be read, so callers can tell a failure from an empty queue.
int QueueCount(int fd, unsigned long request) {
    int count = 0;
    if (IoctlRetrying(fd, request, &count) != 0) return -1;
    return count;
}

// One record for the process, replaced by each busy open and cleared by ForgetSerialBusy.
SerialBusy& BusyDevice() {
    static SerialBusy busy;
    return busy;
}

// The terminal's exclusive flag refuses the open (EBUSY) to all but root;
// the flock stops root as well. Either way /proc/locks names the holder.
void NoteBusy(const std::string& path) {
    BusyDevice() = {path, FlockHolderOf(path)};
}

} // namespace

const SerialBusy& LastSerialBusy() {
    return BusyDevice();
}

void ForgetSerialBusy() {
    BusyDevice() = {};
}

std::string SerialDevice::ComPortPath(int number) {
    return ComPortDevice(number);
}

std::unique_ptr<SerialDevice> SerialDevice::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY) NoteBusy(path);
        return nullptr;
    }
    if (!::isatty(fd)) {
        ::close(fd);
        return nullptr;
    }
    // Non-blocking, so a port that is already locked fails at once with EWOULDBLOCK instead of
    // waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) NoteBusy(path);
        return nullptr;
    }
    if (IoctlRetrying(fd, TIOCEXCL, nullptr) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SerialDevice>(new SerialDevice(fd));
}

SerialDevice::~SerialDevice() {
    // The exclusive flag outlives the descriptor on some terminals (a
    // pseudo-terminal's slave while its master stays open): clear it so that
    // the port can be opened again.
    IoctlRetrying(fd_, TIOCNXCL, nullptr);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

void SerialDevice::SetModemLines(bool dtr, bool rts) {
    int raise = 0;
    int drop = 0;
    (dtr ? raise : drop) |= TIOCM_DTR;
    (rts ? raise : drop) |= TIOCM_RTS;
    if (raise) IoctlRetrying(fd_, TIOCMBIS, &raise);
    if (drop) IoctlRetrying(fd_, TIOCMBIC, &drop);
}

unsigned SerialDevice::ModemLines() {
    int lines = 0;
    // A failed read returns 0, the same as all lines low.
    if (IoctlRetrying(fd_, TIOCMGET, &lines) != 0) return 0;
    unsigned result = 0;
    if (lines & TIOCM_CTS) result |= ModemLineCTS;
    if (lines & TIOCM_DSR) result |= ModemLineDSR;
    if (lines & TIOCM_RNG) result |= ModemLineRING;
    if (lines & TIOCM_CAR) result |= ModemLineRLSD;
    return result;
}

int SerialDevice::InputQueued() {
    return QueueCount(fd_, FIONREAD);
}

int SerialDevice::OutputQueued() {
    return QueueCount(fd_, TIOCOUTQ);
}

void SerialDevice::Purge(bool input, bool output) {
    if (input && output)
        ::tcflush(fd_, TCIOFLUSH);
    else if (input)
        ::tcflush(fd_, TCIFLUSH);
    else if (output)
        ::tcflush(fd_, TCOFLUSH);
}

namespace {
SerialTap& Tap() {
    static SerialTap tap;
    return tap;
}
// Only chunks that actually moved reach the tap; failures and empty reads are not reported.
void Tell(bool sent, const void* bytes, ssize_t count) {
    if (count > 0 && Tap())
        Tap()(sent, static_cast<const uint8_t*>(bytes), static_cast<int>(count));
}
} // namespace

void SetSerialTap(SerialTap tap) {
    Tap() = std::move(tap);
}

int SerialDevice::Read(void* buffer, int count) {
    if (count <= 0) return 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, static_cast<size_t>(count));
        Tell(false, buffer, n);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        // A port with nothing to read returns 0, as does end of file; other errors return -1.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

int SerialDevice::Write(const void* buffer, int count) {
    if (count <= 0) return 0;
    for (;;) {
        const ssize_t n = ::write(fd_, buffer, static_cast<size_t>(count));
        Tell(true, buffer, n);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

SerialDevice::WaitResult SerialDevice::WaitReadable(int timeoutMs) {
    return Wait(POLLIN, timeoutMs);
}

SerialDevice::WaitResult SerialDevice::WaitWritable(int timeoutMs) {
    return Wait(POLLOUT, timeoutMs);
}

SerialDevice::WaitResult SerialDevice::Wait(short events, int timeoutMs) {
    pollfd entry{fd_, events, 0};
    // A negative timeout does not wait: poll gets 0 and returns at once.
    const int ready = PollWithHook(&entry, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (ready == 0) return WaitResult::TimedOut;
    // Hang-up or error flags, or no readiness for the asked event, count as Broken even though
    // poll counted the descriptor.
    if (ready < 0 || (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ||
        (entry.revents & events) == 0)
        return WaitResult::Broken;
    return WaitResult::Ready;
}

} // namespace kestrel
