// The real window, started the way the program starts, against serial
// devices that misbehave: one that streams at 4800 bit/s through the serial
// queries (the search animation must keep moving), and one that keeps every
// read alive with a byte each 150 ms (Ctrl+X and the close box must still end
// the program, within a second and with status 0, unless a modal dialog is
// open, which keeps the main window from closing). The devices are stand-ins
// on a pseudo-terminal; the test runs in a network namespace of its own.
#include "app/Startup.h"
#include "platform/Wait.h"
#include "tests/e2e/QueuedObserver.h"
#include "tests/support/FormTestMain.h"
#include "tests/support/NetNamespace.h"
#include "ui/Main.h"
#include "ui_Main.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrel::test::QueuedObserver;

namespace {

bool ScanRunning() {
    return Tarn && Tarn->Form()->FindHost->isVisible();
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A device on the master side of a pseudo-terminal, set up as COM1. It answers
// every line with "OK" and, from `streamFrom` after its start until
// `streamUntil`, sends `chunk` every `every`.
class SerialStandIn {
  public:
    SerialStandIn(Clock::duration streamFrom, Clock::duration streamUntil, std::string chunk,
                  Clock::duration every)
        : streamFrom_(streamFrom), streamUntil_(streamUntil), chunk_(std::move(chunk)),
          every_(every) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        kestrel::test::SetAbsentComPorts();
        ::setenv("KESTREL_COM1", ::ptsname(master_), 1);
        start_ = Clock::now();
        thread_ = std::thread([this] { Run(); });
    }
    ~SerialStandIn() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) ::close(master_);
    }
    bool Ok() const { return thread_.joinable(); }
    Clock::time_point StreamEnd() const { return start_ + streamUntil_; }
    // True once the program has closed its end of the line.
    bool ProgramClosedThePort() const {
        pollfd entry{master_, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP);
    }

  private:
    void Run() {
        auto nextChunk = start_ + streamFrom_;
        while (!stop_) {
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, 2) > 0 && (entry.revents & POLLIN)) {
                char bytes[256];
                const ssize_t n = ::read(master_, bytes, sizeof bytes);
                for (ssize_t i = 0; i < n; ++i)
                    if (bytes[i] == '\n') Write("OK\r\n");
            }
            const auto now = Clock::now();
            if (now >= nextChunk && now < start_ + streamUntil_) {
                Write(chunk_);
                nextChunk += every_;
            }
        }
    }
    void Write(const std::string& bytes) {
        if (::write(master_, bytes.data(), bytes.size()) < 0) stop_ = true;
    }

    Clock::duration streamFrom_, streamUntil_;
    std::string chunk_;
    Clock::duration every_;
    int master_ = -1;
    Clock::time_point start_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

class WindowFaultTest : public QObject {
    Q_OBJECT
  private slots:
    void search_animation_moves_while_a_serial_device_streams();
    void quit_during_a_read_kept_alive_ends_the_program_data();
    void quit_during_a_read_kept_alive_ends_the_program();
    void main_window_stays_while_a_modal_dialog_waits();
};

void WindowFaultTest::search_animation_moves_while_a_serial_device_streams() {
    // A GPS receiver's sentences at 4800 bit/s: 10 bytes every 21 ms, for 5 s.
    SerialStandIn device(0ms, 5s, "$GPGGA,12\n", 21ms);
    QVERIFY(device.Ok());

    std::vector<Clock::time_point> looks;
    std::vector<QImage> frames;
    QueuedObserver observer(100ms, 40s, [&] {
        if (!ScanRunning() || Clock::now() > device.StreamEnd()) return;
        looks.push_back(Clock::now());
        const QImage frame = Tarn->Form()->FindHost->grab().toImage();
        if (frames.empty() || frames.back() != frame) frames.push_back(frame);
    });
    QTimer finisher;
    finisher.setInterval(500);
    connect(&finisher, &QTimer::timeout, [&] {
        if (Tarn && !ScanRunning() && Clock::now() > device.StreamEnd()) Tarn->close();
    });
    finisher.start();
    const int exitCode = RunKestrel(*qApp);
    observer.Stop();

    QCOMPARE(exitCode, 0);
    QVERIFY2(looks.size() >= 8, qPrintable(QString("the window ran %1 times").arg(looks.size())));
    double longestGap = 0;
    for (size_t i = 1; i < looks.size(); ++i)
        longestGap = std::max(longestGap, Seconds(looks[i] - looks[i - 1]));
    QVERIFY2(longestGap < 0.8, qPrintable(QString("stood still for %1 s").arg(longestGap)));
    QVERIFY2(frames.size() >= 3, "the search animation stood still");
}

void WindowFaultTest::quit_during_a_read_kept_alive_ends_the_program_data() {
    QTest::addColumn<bool>("closeBox");
    QTest::newRow("Ctrl+X") << false;
    QTest::newRow("close box") << true;
}

void WindowFaultTest::quit_during_a_read_kept_alive_ends_the_program() {
    QFETCH(bool, closeBox);
    // Answers the speed probe, then from 1 s on keeps every read alive.
    SerialStandIn device(1s, 60s, "x", 150ms);
    QVERIFY(device.Ok());

    const auto started = Clock::now();
    Clock::time_point quitAt{};
    QueuedObserver observer(100ms, 40s, [&] {
        if (quitAt != Clock::time_point{} || !ScanRunning() || Clock::now() < started + 2s) return;
        quitAt = Clock::now();
        if (closeBox)
            Tarn->close();
        else
            QTest::keyClick(Tarn, Qt::Key_X, Qt::ControlModifier);
    });
    const int exitCode = RunKestrel(*qApp);
    const auto ended = Clock::now();
    observer.Stop();

    QVERIFY(quitAt != Clock::time_point{});
    QCOMPARE(exitCode, 0);
    QVERIFY2(ended - quitAt < 1s,
             qPrintable(QString("ended %1 s after the quit").arg(Seconds(ended - quitAt))));
    QVERIFY(device.ProgramClosedThePort());
}

void WindowFaultTest::main_window_stays_while_a_modal_dialog_waits() {
    // As during a firmware transfer: an exchange waits inside a modal dialog
    // and the main window's close box is pressed meanwhile.
    kestrel::test::SetAbsentComPorts();
    bool quitDuringDialog = true;
    bool shownAfterDialog = false;
    QObject scope; // a call still pending when this function returns never runs
    QTimer::singleShot(50, &scope, [&] {
        QVERIFY(QTest::qWaitFor([] { return Tarn && Tarn->Form()->Scan->isEnabled(); }, 5000));
        QDialog dialog(Tarn);
        QTimer::singleShot(50, &dialog, [&] {
            QMetaObject::invokeMethod(
                qApp, [] { Tarn->close(); }, Qt::QueuedConnection);
            kestrel::SleepMs(300);
            quitDuringDialog = kestrel::QuitRequested();
            dialog.accept();
        });
        dialog.exec();
        shownAfterDialog = Tarn->isVisible();
        Tarn->close();
    });
    const int exitCode = RunKestrel(*qApp);
    QCOMPARE(exitCode, 0);
    QVERIFY(!quitDuringDialog);
    QVERIFY(shownAfterDialog);
}

int main(int argc, char** argv) {
    return kestrel::test::RunFormTest<WindowFaultTest>(argc, argv);
}

#include "WindowFaultTest.moc"
