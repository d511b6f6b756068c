/*
 * Runs a second copy of this executable as a worker joined by a socket pair, and ends it. Start
 * gives the child one end as its standard input and output, and keeps the other in socket_. Send
 * and Receive move text over the kept end. Stop, Kill and the destructor end the worker, reap it
 * and close the socket, setting pid_ and socket_ back to -1. A move leaves -1 in both of the
 * source's fields, so at most one object signals and reaps a given worker.
 */
#include "platform/WorkerProcess.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace kestrel {

namespace {
// /proc/self/exe rather than argv[0]: the very file this process runs, found
// whatever the current directory or PATH.
const char* const OwnProgram = "/proc/self/exe";
} // namespace

WorkerProcess::~WorkerProcess() {
    // A worker still running when its object goes away is killed and reaped, not left as a zombie.
    Kill();
}

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), socket_(std::exchange(other.socket_, -1)) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
    if (this != &other) {
        // The worker this object held before is killed and reaped before the other's is taken
        // over.
        Kill();
        pid_ = std::exchange(other.pid_, -1);
        socket_ = std::exchange(other.socket_, -1);
    }
    return *this;
}

bool WorkerProcess::Start(const std::vector<std::string>& arguments) {
    int ends[2];
    // Both ends close at exec, so the child keeps only the copies on its descriptors 0 and 1,
    // which dup2 makes without close-on-exec.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    // Descriptors opened without close-on-exec (by a library) stay with the
    // parent: a serial port's lock must not outlive the parent's close.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<std::string> words{OwnProgram};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, OwnProgram, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (error != 0) {
        ::close(ends[0]);
        return false;
    }
    pid_ = pid;
    socket_ = ends[0];
    return true;
}

bool WorkerProcess::Send(const std::string& text) {
    size_t done = 0;
    while (socket_ >= 0 && done < text.size()) {
        // MSG_NOSIGNAL turns a closed worker into an error return instead of a SIGPIPE that would
        // end the parent.
        const ssize_t n = ::send(socket_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return socket_ >= 0;
}

bool WorkerProcess::Receive(std::string& into) {
    if (socket_ < 0) return false;
    char buffer[4096];
    ssize_t n;
    do {
        n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Nothing waiting yet is not an end: the call returns true and leaves into unchanged. Zero
    // bytes means the worker closed its end, and at most 4096 bytes come in per call.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

void WorkerProcess::CloseSocket() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

void WorkerProcess::Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Reap();
}

void WorkerProcess::AskToEnd() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

void WorkerProcess::Stop(int graceMs) {
    if (pid_ <= 0) return CloseSocket();
    AskToEnd();
    // The worker is checked every 10 ms, so a graceMs of 100 gives at most ten checks before Kill,
    // and 0 or less kills at once. A waitpid error other than EINTR counts as the worker being
    // gone.
    for (int waited = 0; waited < graceMs; waited += 10) {
        const pid_t ended = ::waitpid(pid_, nullptr, WNOHANG);
        if (ended == pid_ || (ended < 0 && errno != EINTR)) {
            pid_ = -1;
            CloseSocket();
            return;
        }
        ::usleep(10000);
    }
    Kill();
}

void WorkerProcess::Reap() {
    // The socket is closed before the blocking wait, so the worker sees the stream end while it is
    // being reaped.
    CloseSocket();
    if (pid_ <= 0) return;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

} // namespace kestrel
