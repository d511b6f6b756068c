/*
 * Runs worker processes and turns their output into queued WorkerMessages. Each PoolWorker pairs a
 * process with a WorkerLineReader and a message queue. Start appends to workers_, so a worker's
 * index is its start order, and live_ lists the indices still of interest. Hear polls the sockets
 * of the live workers, with a timeout set by the nearest hello or quiet deadline, and hands
 * readable ones to Take, which queues each message after the hello. Every way a worker ends,
 * whether by its own End or by EndEarly, leaves an End at the back of its queue. RunWorkerJobs
 * drives the loop: it drains queues, forgets ended workers, starts waiting jobs up to the limit,
 * then calls Hear.
 */
#include "station/WorkerPool.h"

#include "platform/Wait.h"

#include <algorithm>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace kestrel {

size_t WorkerPool::Start(const std::string& label, WorkerRequest request) {
    PoolWorker& worker = workers_.emplace_back();
    // live_ holds indices instead of references, so it stays valid as workers_ grows.
    live_.push_back(workers_.size() - 1);
    worker.label = label;
    // The hello deadline counts from here.
    worker.heardAt = TickCountMs();
    request.version = WorkerLinesVersion;
    request.parent = ::getpid();
    if (!worker.process.Start({WorkerFlag}) || !worker.process.Send(RequestLine(request)))
        EndEarly(worker, "could not be started");
    return workers_.size() - 1;
}

bool WorkerPool::AllEnded() const {
    return std::all_of(workers_.begin(), workers_.end(),
                       [](const PoolWorker& worker) { return worker.ended; });
}

void WorkerPool::ForgetEnded() {
    // A worker leaves live_ only after its queue is drained, so its End, and any messages before
    // it, still reach the caller.
    std::erase_if(live_,
                  [this](size_t k) { return workers_[k].ended && workers_[k].messages.empty(); });
}

void WorkerPool::Send(size_t k, const std::string& line) {
    PoolWorker& worker = workers_[k];
    if (worker.ended) return;
    // A worker marked as awaiting the parent is skipped by the deadlines. Sending clears that mark
    // and restarts its clock.
    worker.awaitsParent = false;
    worker.heardAt = TickCountMs();
    // A worker gone is seen when its stream ends.
    worker.process.Send(line);
}

int WorkerPool::NextDeadlineMs(uint32_t now) const {
    int soonest = -1;
    for (const size_t k : live_) {
        const PoolWorker& worker = workers_[k];
        if (worker.ended || worker.awaitsParent) continue;
        // Before the hello, helloMs applies; after it, quietMs.
        const int bound = worker.greeted ? bounds_.quietMs : bounds_.helloMs;
        // Unsigned subtraction survives tick-counter wraparound. With quietMs 10000 and the last
        // message 4000 ms ago, left is 6000; an overdue worker gives 0, so the poll returns at
        // once.
        const int left = std::max(bound - static_cast<int>(now - worker.heardAt), 0);
        soonest = soonest < 0 ? left : std::min(soonest, left);
    }
    // -1 when no worker has a running deadline.
    return soonest;
}

void WorkerPool::EndOverdue(uint32_t now) {
    for (const size_t k : live_) {
        PoolWorker& worker = workers_[k];
        if (worker.ended || worker.awaitsParent) continue;
        const int bound = worker.greeted ? bounds_.quietMs : bounds_.helloMs;
        // Uses the same test as NextDeadlineMs, so a worker whose wait returned 0 is ended here.
        if (static_cast<int>(now - worker.heardAt) < bound) continue;
        EndEarly(worker, worker.greeted
                             ? "said nothing for " + std::to_string(bound / 1000) + " s"
                             : "did not answer within " + std::to_string(bound / 1000) + " s");
    }
}

bool WorkerPool::Hear() {
    std::vector<pollfd> fds;
    std::vector<PoolWorker*> owners;
    for (const size_t k : live_) {
        PoolWorker& worker = workers_[k];
        if (worker.ended) continue;
        fds.push_back({worker.process.Socket(), POLLIN, 0});
        owners.push_back(&worker);
    }
    // false tells the caller to stop: no live worker is left, or a quit was asked for.
    if (fds.empty() || QuitRequested()) return false;
    const int ready =
        PollWithHook(fds.data(), static_cast<unsigned>(fds.size()), NextDeadlineMs(TickCountMs()));
    if (ready < 0 || QuitRequested()) return false;
    // owners runs parallel to fds, so fds[i] belongs to owners[i].
    for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents) Take(*owners[i]);
    EndOverdue(TickCountMs());
    return true;
}

void WorkerPool::Take(PoolWorker& worker) {
    std::string bytes;
    const bool open = worker.process.Receive(bytes);
    // Only received bytes restart the quiet clock; a bare end of stream does not.
    if (!bytes.empty()) worker.heardAt = TickCountMs();
    worker.reader.Add(bytes);
    while (!worker.ended) {
        auto message = worker.reader.Next();
        if (!message) break;
        // The reader hands out nothing before a valid hello, so any message means the worker was
        // greeted.
        worker.greeted = true;
        if (message->kind == WorkerKind::Hello) continue;
        if (message->kind == WorkerKind::End) {
            // Queued like any other message, but the loop then stops, and lines after the End are
            // not read.
            worker.ended = true;
            // Reaped when the pool ends: waiting here for its exit would
            // hold up the callers that hear the others.
        }
        worker.messages.push_back(std::move(*message));
    }
    if (worker.ended) return;
    // Gives texts such as "sent a second hello".
    if (worker.reader.Faulty()) return EndEarly(worker, "sent " + worker.reader.Fault());
    if (open) return;
    // A closed stream with an unfinished line reports that line; otherwise the worker ended
    // without an End.
    worker.reader.Closed();
    EndEarly(worker, worker.reader.Faulty() ? "sent " + worker.reader.Fault()
                                            : std::string("ended before it was done"));
}

void WorkerPool::EndEarly(PoolWorker& worker, const std::string& why) {
    // Repeated calls keep the first reason.
    if (worker.ended) return;
    worker.fault = why;
    std::fprintf(stderr, "The worker for %s %s; it was stopped.\n", worker.label.c_str(),
                 why.c_str());
    worker.process.Kill();
    worker.ended = true;
    WorkerMessage end;
    end.kind = WorkerKind::End;
    // The synthetic End makes an early end look the same to the caller as a normal one, with fault
    // telling them apart.
    worker.messages.push_back(end);
}

void WorkerPool::StopAll() {
    // Asked to quit, the workers may end their exchanges and captures
    // within one short grace for all of them: a quit ends the program
    // within a second.
    constexpr int QuitGraceMs = 400;
    const bool quitting = QuitRequested();
    for (PoolWorker& worker : workers_)
        if (quitting && !worker.ended) worker.process.AskToEnd();
    const uint32_t start = TickCountMs();
    for (PoolWorker& worker : workers_) {
        // The grace is counted from one start for all workers: if the first takes 300 ms to stop,
        // the next gets 100, and once 400 ms have passed the rest are killed. Without a quit,
        // every process is killed at once.
        const int left = QuitGraceMs - static_cast<int>(TickCountMs() - start);
        if (quitting && !worker.ended && left > 0)
            worker.process.Stop(left);
        else
            worker.process.Kill();
    }
}

std::vector<std::string>
RunWorkerJobs(const std::vector<WorkerJob>& jobs, size_t parallel, WorkerBounds bounds,
              const std::function<void(size_t, const WorkerMessage&)>& heard,
              const std::function<bool()>& stopStarting) {
    WorkerPool pool(bounds);
    // Indexed by job. Start appends in job order, so worker j runs job j. An empty entry means a
    // normal End.
    std::vector<std::string> faults(jobs.size());
    const size_t atOnce = std::max<size_t>(parallel, 1);
    size_t started = 0, running = 0;
    for (;;) {
        for (const size_t j : pool.Live()) {
            PoolWorker& worker = pool[j];
            while (!worker.messages.empty()) {
                const WorkerMessage message = std::move(worker.messages.front());
                worker.messages.pop_front();
                // Every message except End goes to heard, in the order received.
                if (message.kind != WorkerKind::End) {
                    heard(j, message);
                    continue;
                }
                faults[j] = worker.fault;
                // Its capture part is complete once it said its end.
                worker.process.Kill();
                // running counts started workers whose End has not been taken yet.
                --running;
            }
        }
        pool.ForgetEnded();
        // The ended workers' places go to waiting jobs before the next wait:
        // a batch that ended within one wait leaves no worker to wait for.
        const bool mayStart = !stopStarting || !stopStarting();
        // After starting, the loop drains queues again before any wait, so an End queued by a
        // failed start is taken first.
        if (mayStart && started < jobs.size() && running < atOnce) {
            while (started < jobs.size() && running < atOnce) {
                pool.Start(jobs[started].label, jobs[started].request);
                ++started;
                ++running;
            }
            continue; // one that could not be started has ended already
        }
        // Also stops when Hear reports a quit, a failed poll or no live worker.
        if (running == 0 || !pool.Hear()) break;
    }
    pool.StopAll();
    for (size_t j = 0; j < jobs.size(); ++j) {
        // Example: with five jobs and stopStarting true after three starts, jobs 3 and 4 read "was
        // not started", and any of the first three still running when Hear stopped read "was
        // stopped".
        if (j >= pool.Count())
            faults[j] = "was not started";
        else if (!pool[j].ended)
            faults[j] = "was stopped";
    }
    return faults;
}

} // namespace kestrel
