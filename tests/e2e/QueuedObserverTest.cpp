// The window tests' observer: its checks run on the GUI thread while it
// observes, and none runs once it has stopped, even those already queued.
#include "tests/e2e/QueuedObserver.h"
#include "tests/support/FormTestMain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <chrono>
#include <thread>

using kestrel::test::QueuedObserver;
using namespace std::chrono_literals;

class QueuedObserverTest : public QObject {
    Q_OBJECT
  private slots:
    void checks_run_on_the_gui_thread_while_it_observes();
    void no_check_runs_after_stop_even_one_queued_before_it();
};

namespace {
void RunEventLoopFor(std::chrono::milliseconds time) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < time.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
} // namespace

void QueuedObserverTest::checks_run_on_the_gui_thread_while_it_observes() {
    int looks = 0;
    bool onGuiThread = true;
    QueuedObserver observer(5ms, 30s, [&] {
        ++looks;
        onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
    });
    QVERIFY(QTest::qWaitFor([&] { return looks >= 3; }, 5000));
    observer.Stop();
    QVERIFY(onGuiThread);
}

void QueuedObserverTest::no_check_runs_after_stop_even_one_queued_before_it() {
    int looksAfterStop = 0;
    bool stopped = false;
    {
        QueuedObserver observer(1ms, 30s, [&] {
            if (stopped) ++looksAfterStop;
        });
        // No event is delivered meanwhile: the posted checks pile up in the queue.
        std::this_thread::sleep_for(100ms);
        observer.Stop();
        stopped = true;
        RunEventLoopFor(200ms);
    }
    QCOMPARE(looksAfterStop, 0);
}

int main(int argc, char** argv) {
    return kestrel::test::RunFormTest<QueuedObserverTest>(argc, argv);
}

#include "QueuedObserverTest.moc"
