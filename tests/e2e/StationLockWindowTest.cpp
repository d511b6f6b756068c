// The real window beside kestrelctl on one simulated station: the window's
// scan and its information dialog read the station's true configuration while
// kestrelctl changes it, and kestrelctl stores exactly what it was asked. A
// station that another program holds is told in a message box after the
// window's bound, and closing the window while it waits ends it at once.
#include "app/Startup.h"
#include "platform/MessageBox.h"
#include "platform/StationLock.h"
#include "station/Information.h"
#include "station/StationLocking.h"
#include "tests/e2e/QueuedObserver.h"
#include "tests/e2e/SimStations.h"
#include "tests/support/FormTestMain.h"
#include "tests/support/NetNamespace.h"
#include "ui/Infobox.h"
#include "ui/Main.h"
#include "ui/QtPlatform.h"
#include "ui_Infobox.h"
#include "ui_Main.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrel::test::QueuedObserver;
using kestrel::test::SimStations;

namespace {

constexpr const char* Station = "02-00-00-00-08-01";
constexpr const char* LockName = "02-00-00-00-08-01.lock";

// Starts the single access-point station on kw0 that all three window tests use.
SimStations StartStation() {
    return SimStations({.adapters = {"kw0"},
                        .serial = false,
                        .stations = {"name=st,link=kw0s,mac=" + std::string(Station) +
                                     ",type=3,essid=alpha,channel=3,domain=FCC,restart-ms=50"}});
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// kestrelctl in the background, its exit status from Finish.
class Ctl {
  public:
    // Each Ctl has its own temporary directory, holding channel6.json and the run's out and err
    // files. The directory path is inserted before the file name when the arguments mention it.
    // --wait 60 lets a run that finds the station held wait for it rather than fail.
    explicit Ctl(const std::string& arguments) {
        char pattern[] = "/tmp/kestrel-lock-window-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        std::ofstream(dir_ + "/channel6.json") << "{\"" << Station << "\": {\"channel\": 6}}";
        std::string command = "exec " KESTRELCTL_PATH " --wait 60 " + arguments;
        const size_t file = command.find("channel6.json");
        if (file != std::string::npos) command.insert(file, dir_ + "/");
        command += " >" + dir_ + "/out 2>" + dir_ + "/err </dev/null";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("KESTREL_PASSWORD", "admin", 1);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Removing the directory deletes err, which is why Finish copies it into err_ first.
    ~Ctl() { kestrel::test::RunCommand("rm -rf '" + dir_ + "'"); }
    int Finish() {
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        err_ = ReadFile(dir_ + "/err");
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    const std::string& Err() const { return err_; }

  private:
    std::string dir_;
    std::string err_;
    pid_t pid_ = -1;
};

// What the station was told to take (type, ESSID, channel), from its log.
QStringList Writes(const SimStations& sim) {
    QStringList writes;
    // Captures each received command without the escaped CR LF, as it appears quoted in the log.
    // The ESSID's quotes stay escaped.
    const std::regex write(R"re( rx command "(ATn\d|ATESSID=\\".*\\"|ATc=\d+)\\r\\n")re");
    for (const std::string& line : sim.LogLines()) {
        std::smatch match;
        if (std::regex_search(line, match, write)) writes << QString::fromStdString(match[1]);
    }
    return writes;
}

// True only once FindHost has been seen visible and then hidden again, so a check that runs before
// the scan starts does not count. sawScan is kept by the caller across observer ticks. The result
// is false while Tarn is null.
bool ScanEnded(bool& sawScan) {
    if (!Tarn) return false;
    if (Tarn->Form()->FindHost->isVisible()) {
        sawScan = true;
        return false;
    }
    return sawScan;
}

// Gives an empty list when the row does not exist. Each cell is trimmed, so a comparison does not
// depend on padding.
QStringList RowTexts(int row) {
    QStringList texts;
    QTreeWidgetItem* item = Tarn->Form()->NetTree->topLevelItem(row);
    for (int c = 0; item && c < item->columnCount(); ++c)
        texts << item->text(c).trimmed();
    return texts;
}

// Opens the information dialog of the first row as a double click does, from
// the message loop (the dialog runs a loop of its own).
void OpenFirstRow() {
    // singleShot(0) posts the work to the event loop. This lets the observer callback return
    // before the dialog's own loop starts, which would otherwise block it.
    QTimer::singleShot(0, Tarn, [] {
        QTreeWidget* list = Tarn->Form()->NetTree;
        list->setCurrentItem(list->topLevelItem(0));
        Tarn->NetTreeDblClick();
    });
}

// Records each message box with its text, title and time instead of showing it, so the test can
// check the wording and when it appeared.
class Messages : public kestrel::MessageBoxSink {
  public:
    void Show(const std::string& text, const std::string& title, kestrel::MessageIcon) override {
        shown.push_back({text, title, Clock::now()});
    }
    struct Shown {
        std::string text, title;
        Clock::time_point at;
    };
    std::vector<Shown> shown;
};

std::string ThisProgram() {
    return std::string(program_invocation_short_name) + " (process " + std::to_string(::getpid()) +
           ")";
}

} // namespace

class StationLockWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void scan_beside_kestrelctl_apply_lists_the_true_row_and_apply_stores_what_it_asked();
    void information_dialog_beside_kestrelctl_set_shows_the_truth_and_set_stores_what_it_asked();
    void busy_station_is_told_after_the_bound_and_a_close_while_waiting_ends_the_window();
};

void StationLockWindowTest::
    scan_beside_kestrelctl_apply_lists_the_true_row_and_apply_stores_what_it_asked() {
    if (!kestrel::test::InPrivateNetNamespace()) QSKIP("needs a private network namespace (root)");
    SimStations sim = StartStation();
    std::string why;
    QVERIFY2(sim.Ready(&why), why.c_str());
    // Started before the window, so the window's scan races kestrelctl's read and write.
    Ctl apply("apply channel6.json");
    bool sawScan = false;
    QStringList row;
    // Checks every 20 ms for up to 90 s. It takes the first row once, after the scan has ended,
    // then closes the window, which makes RunKestrel return.
    QueuedObserver observer(20ms, 90s, [&] {
        if (!ScanEnded(sawScan) || !row.isEmpty()) return;
        row = RowTexts(0);
        Tarn->close();
    });
    RunKestrel(*qApp);
    observer.Stop();
    QCOMPARE(apply.Finish(), 0);
    QCOMPARE(row.size(), 7);
    // Column 5 is the ESSID, column 3 the channel and column 2 the type. The channel may be 3 or
    // 6, depending on whether the apply landed before the scan read it, but the ESSID is always
    // alpha.
    QVERIFY2(row[5] == "alpha" && (row[3] == "3" || row[3] == "6") && row[2] == "AP",
             qPrintable(row.join(" | ")));
    QCOMPARE(Writes(sim), QStringList({"ATn3", "ATESSID=\\\"alpha\\\"", "ATc=6"}));
}

void StationLockWindowTest::
    information_dialog_beside_kestrelctl_set_shows_the_truth_and_set_stores_what_it_asked() {
    if (!kestrel::test::InPrivateNetNamespace()) QSKIP("needs a private network namespace (root)");
    SimStations sim = StartStation();
    std::string why;
    QVERIFY2(sim.Ready(&why), why.c_str());
    bool sawScan = false;
    std::unique_ptr<Ctl> set;
    QStringList shown;
    QueuedObserver observer(10ms, 90s, [&] {
        if (!ScanEnded(sawScan)) return;
        if (!set) {
            // Both start at once: the set's read and write against the
            // dialog's read.
            set = std::make_unique<Ctl>(std::string("set ") + Station + " --channel 6");
            OpenFirstRow();
            return;
        }
        // Waits until the dialog is visible, and captures its fields only once.
        if (!shown.isEmpty() || !information || !information->isVisible()) return;
        const Ui::Tinformation* form = information->Form();
        shown = QStringList{form->infoMACID->text(), form->infoESSID->text(),
                            form->infoCH->currentText(),
                            QString::number(information->NetworkTypeIndex())};
        // The dialog is rejected first, so its own loop ends before the window is closed.
        information->reject();
        Tarn->close();
    });
    RunKestrel(*qApp);
    observer.Stop();
    QVERIFY(set);
    QCOMPARE(set->Finish(), 0);
    QCOMPARE(shown.size(), 4);
    QCOMPARE(shown[0], QString(Station));
    QCOMPARE(shown[1], QString("alpha"));
    QVERIFY2(shown[2] == "CH 3, 2422MHz" || shown[2] == "CH 6, 2437MHz",
             qPrintable(shown.join(" | ")));
    QCOMPARE(shown[3], QString::number(kestrel::NetworkTypeItem(kestrel::NetworkTypeAccessPoint)));
    QCOMPARE(Writes(sim), QStringList({"ATn3", "ATESSID=\\\"alpha\\\"", "ATc=6"}));
}

void StationLockWindowTest::
    busy_station_is_told_after_the_bound_and_a_close_while_waiting_ends_the_window() {
    if (!kestrel::test::InPrivateNetNamespace()) QSKIP("needs a private network namespace (root)");
    SimStations sim = StartStation();
    std::string why;
    QVERIFY2(sim.Ready(&why), why.c_str());
    // Sets the window's wait bound to 1.5 s, so the busy message is expected after at least that
    // long.
    kestrel::StationLockWaitMs = 1500;
    Messages messages;
    kestrel::StationLock held;

    // Held by this process (another descriptor): the dialog's read waits its
    // bound, then the box names the holder and no dialog opens.
    bool sawScan = false;
    Clock::time_point asked{};
    bool dialogSeen = false;
    QObject scope;
    // Queued so the sink is installed inside the event loop that RunKestrel starts.
    QMetaObject::invokeMethod(
        &scope, [&] { kestrel::SetMessageBoxSink(&messages); }, Qt::QueuedConnection);
    QueuedObserver observer(20ms, 90s, [&] {
        if (!ScanEnded(sawScan)) return;
        dialogSeen = dialogSeen || (information && information->isVisible());
        if (asked == Clock::time_point{}) {
            // The lock is taken only after the scan has ended, so the scan's read is not blocked.
            // The count below therefore expects exactly one read.
            QVERIFY(held.TryTake(LockName) == kestrel::StationLock::State::Taken);
            asked = Clock::now();
            OpenFirstRow();
            return;
        }
        if (!messages.shown.empty()) Tarn->close();
    });
    RunKestrel(*qApp);
    observer.Stop();
    QCOMPARE(messages.shown.size(), size_t{1});
    QCOMPARE(messages.shown[0].title, std::string("Information"));
    QCOMPARE(messages.shown[0].text,
             "The station " + std::string(Station) + " is in use by " + ThisProgram() + ".");
    // The message must not come before the 1.5 s bound has passed since the row was opened.
    QVERIFY(messages.shown[0].at - asked >= 1500ms);
    QVERIFY(!dialogSeen);
    QCOMPARE(sim.CountLines({" st kw0s rx command \"ATi"}), 1); // the scan's read alone

    // A close while the read waits for the station ends the window at once,
    // with no box.
    kestrel::StationLockWaitMs = 20000;
    messages.shown.clear();
    sawScan = false;
    asked = {};
    Clock::time_point closed{};
    // Released here and taken again after the next scan, so this phase's scan can read the
    // station.
    held.Release();
    QMetaObject::invokeMethod(
        &scope, [&] { kestrel::SetMessageBoxSink(&messages); }, Qt::QueuedConnection);
    QueuedObserver closing(20ms, 90s, [&] {
        if (!ScanEnded(sawScan)) return;
        if (asked == Clock::time_point{}) {
            QVERIFY(held.TryTake(LockName) == kestrel::StationLock::State::Taken);
            asked = Clock::now();
            OpenFirstRow();
            return;
        }
        // Closes once, only after 500 ms and only while WaitingOnStation() reports the wait is
        // under way.
        if (closed == Clock::time_point{} && Clock::now() - asked > 500ms && WaitingOnStation()) {
            closed = Clock::now();
            Tarn->close();
        }
    });
    RunKestrel(*qApp);
    const auto ended = Clock::now();
    closing.Stop();
    kestrel::SetMessageBoxSink(nullptr);
    // Restores the default bound, so later tests are not affected.
    kestrel::StationLockWaitMs = kestrel::StationBusyWaitMs;
    QVERIFY(closed != Clock::time_point{});
    // The window must end within 1 s of the close, far below the 20 s bound.
    QVERIFY2(ended - closed < 1s, "the window did not end at once");
    QVERIFY(messages.shown.empty());
}

int main(int argc, char** argv) {
    return kestrel::test::RunFormTest<StationLockWindowTest>(argc, argv);
}

#include "StationLockWindowTest.moc"
