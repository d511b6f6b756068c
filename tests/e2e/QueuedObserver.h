// Looks at the real window while it runs: the program's own loop runs on the
// GUI thread, so a test can only ask it to run a check there.
#pragma once

#include <QApplication>
#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace kestrel::test {

// Calls look on the GUI thread every `every` as a queued call (the wait hook
// delivers those while a station exchange waits, as it does repaints), and
// ends the process if the program has not returned within `limit`: a timer
// would not fire inside a blocked exchange.
//
// The calls are posted to a context object of the observer's own, made and
// deleted on the GUI thread: deleting it takes the calls still queued out of
// the event queue, so once Stop() has returned no check runs again. Checks
// usually hold references to the test function's locals, and a call left in
// the queue would otherwise run inside the next test, on a dead stack frame.
class QueuedObserver {
  public:
    QueuedObserver(std::chrono::milliseconds every, std::chrono::seconds limit,
                   std::function<void()> look)
        : look_(std::move(look)), context_(std::make_unique<QObject>()) {
        QObject* context = context_.get();
        poster_ = std::thread([this, context, every, limit] {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!stop_) {
                if (std::chrono::steady_clock::now() > deadline) {
                    std::fprintf(stderr, "the program did not end\n");
                    std::_Exit(3);
                }
                QMetaObject::invokeMethod(
                    context, [this] { LookUnlessStopped(); }, Qt::QueuedConnection);
                std::this_thread::sleep_for(every);
            }
        });
    }
    ~QueuedObserver() { Stop(); }
    QueuedObserver(const QueuedObserver&) = delete;
    QueuedObserver& operator=(const QueuedObserver&) = delete;

    // Call it on the GUI thread, where the observer was made.
    void Stop() {
        stop_ = true;
        if (poster_.joinable()) poster_.join();
        context_.reset();
    }

  private:
    void LookUnlessStopped() {
        if (!stop_) look_();
    }

    std::function<void()> look_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<QObject> context_;
    std::thread poster_;
};

} // namespace kestrel::test
