// Worker processes of the running program: the same executable started again
// by exec (never fork, the window's process has threads of its own), so the
// file capabilities of the program file hold in the worker too. Parent and
// worker talk over one socket that is the worker's standard input and output.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrel {

class WorkerProcess {
  public:
    WorkerProcess() = default;
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;
    WorkerProcess(WorkerProcess&& other) noexcept;
    WorkerProcess& operator=(WorkerProcess&& other) noexcept;

    // Starts the running program's file with the arguments (argv[0] is added).
    // False when it could not be started.
    bool Start(const std::vector<std::string>& arguments);
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // The parent's end of the socket; -1 once closed.
    int Socket() const { return socket_; }

    // Writes the whole text; false when the worker is gone.
    bool Send(const std::string& text);
    // Reads what has arrived; false at the end of the stream.
    bool Receive(std::string& into);
    // Ends the worker at once and reaps it; nothing is left running.
    void Kill();
    // Sends the worker SIGTERM; nothing once it has been reaped.
    void AskToEnd();
    // Asks the worker to end (SIGTERM), gives it up to graceMs to finish
    // what it writes, then ends it as Kill does.
    void Stop(int graceMs);

  private:
    void Reap();
    void CloseSocket();
    pid_t pid_ = -1;
    int socket_ = -1;
};

} // namespace kestrel
