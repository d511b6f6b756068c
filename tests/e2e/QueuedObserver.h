// Looks at the real window while it runs: the program's own loop runs on the
// GUI thread, so a test can only ask it to run a check there.
#pragma once

#include <QApplication>
#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

namespace kestrel::test {

// Calls look on the GUI thread every `every` as a queued call (the wait hook
// delivers those while a station exchange waits, as it does repaints), and
// ends the process if the program has not returned within `limit`: a timer
// would not fire inside a blocked exchange.
class QueuedObserver {
  public:
    QueuedObserver(std::chrono::milliseconds every, std::chrono::seconds limit,
                   std::function<void()> look)
        : look_(std::move(look)) {
        poster_ = std::thread([this, every, limit] {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!stop_) {
                if (std::chrono::steady_clock::now() > deadline) {
                    std::fprintf(stderr, "the program did not end\n");
                    std::_Exit(3);
                }
                QMetaObject::invokeMethod(qApp, look_, Qt::QueuedConnection);
                std::this_thread::sleep_for(every);
            }
        });
    }
    ~QueuedObserver() { Stop(); }
    QueuedObserver(const QueuedObserver&) = delete;
    QueuedObserver& operator=(const QueuedObserver&) = delete;
    void Stop() {
        stop_ = true;
        if (poster_.joinable()) poster_.join();
    }

  private:
    std::function<void()> look_;
    std::atomic<bool> stop_{false};
    std::thread poster_;
};

} // namespace kestrel::test
