// Worker processes and what they have said: each started with its request,
// each heard through a WorkerLineReader, none waited on without a deadline.
// A worker that breaks the conversation, ends without its end line, or
// stays silent past its bound is stopped and ended with a message naming
// what it served; it never holds up or ends the calling program.
#pragma once

#include "platform/WorkerProcess.h"
#include "station/WorkerLines.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace kestrel {

// The program-line flag that starts a worker.
inline constexpr const char* WorkerFlag = "--scan-worker";

struct PoolWorker {
    std::string label; // "adapter eth0", "station 02-00-00-00-00-01"
    WorkerProcess process;
    WorkerLineReader reader;
    std::deque<WorkerMessage> messages;
    bool ended = false;
    std::string fault;         // why it was ended early; empty when it ended well
    bool awaitsParent = false; // it waits for a line of ours: no deadline runs
    uint32_t heardAt = 0;      // when it last said something or was told something
    bool greeted = false;
};

struct WorkerBounds {
    // From the start to the hello, and the longest silence after it.
    int helloMs = 10000;
    int quietMs = 120000;
};

class WorkerPool {
  public:
    explicit WorkerPool(WorkerBounds bounds = {}) : bounds_(bounds) {}
    ~WorkerPool() { StopAll(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts a worker with the request (version and parent filled in); its
    // index. One that cannot be started is ended at once.
    size_t Start(const std::string& label, WorkerRequest request);
    size_t Count() const { return workers_.size(); }
    PoolWorker& operator[](size_t k) { return workers_[k]; }
    bool AllEnded() const;
    // The workers not yet done with, in start order: running, or ended with
    // messages not yet taken. Each pass looks at these alone, so that the
    // bookkeeping of a scan grows with the workers running, not with all
    // the workers it ever started.
    std::vector<size_t> Live() const { return live_; }
    // Drops from Live() the workers that ended and whose messages were taken.
    void ForgetEnded();

    // Sends a line; the worker owes an answer from then on.
    void Send(size_t k, const std::string& line);
    // The worker waits for us until our next Send.
    void AwaitsParent(size_t k) { workers_[k].awaitsParent = true; }

    // Waits until some worker has said more or a bound has passed (running
    // the wait hook), and takes what they said. False when none is left to
    // hear from, or the user asked to quit.
    bool Hear();
    void StopAll();

  private:
    void Take(PoolWorker& worker);
    void EndEarly(PoolWorker& worker, const std::string& why);
    int NextDeadlineMs(uint32_t now) const;
    void EndOverdue(uint32_t now);

    WorkerBounds bounds_;
    std::deque<PoolWorker> workers_;
    std::vector<size_t> live_;
};

// One job for a worker of its own: what its messages name, and its request.
struct WorkerJob {
    std::string label;
    WorkerRequest request;
};

// Runs the jobs, each in a worker of its own, at most parallel at once and
// started in their order; heard(j, message) gets each message of job j as
// it comes. Once stopStarting (when given) says so, no further job is
// started; those are "was not started". Returns each job's fault (empty for
// one that ended well).
std::vector<std::string>
RunWorkerJobs(const std::vector<WorkerJob>& jobs, size_t parallel, WorkerBounds bounds,
              const std::function<void(size_t, const WorkerMessage&)>& heard,
              const std::function<bool()>& stopStarting = {});

} // namespace kestrel
