// The real window scanning several adapters at once against kestrel-sim:
// the rows it lists are kestrelctl's rows in kestrelctl's order, each shown
// as soon as its place is certain; each adapter's message box comes once, in
// adapter order; a quit during the scan ends the program within a second and
// leaves no worker process behind. When the list's row limits may have left
// stations of an adapter out, a line under the list says so, with the wire as
// it always was.
#include "app/Startup.h"
#include "platform/MessageBox.h"
#include "tests/e2e/QueuedObserver.h"
#include "tests/e2e/SimStations.h"
#include "tests/support/FormTestMain.h"
#include "tests/support/NetNamespace.h"
#include "ui/Main.h"
#include "ui_Main.h"

#include <nlohmann/json.hpp>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTreeWidget>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <linux/capability.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrel::test::QueuedObserver;
using kestrel::test::SimStations;

namespace {

bool ScanRunning() {
    return Tarn && Tarn->Form()->FindHost->isVisible();
}

int ListedRows() {
    return Tarn ? Tarn->Form()->NetTree->topLevelItemCount() : 0;
}

std::string Mac(int fifth, int last) {
    char text[18];
    std::snprintf(text, sizeof text, "02-00-00-00-%02X-%02X", fifth, last);
    return text;
}

// The scan workers this process has started and that still exist (a zombie
// counts: it was not reaped).
std::set<pid_t> OwnScanWorkers() {
    std::set<pid_t> workers;
    DIR* proc = ::opendir("/proc");
    if (!proc) return workers;
    const std::string parent = "PPid:\t" + std::to_string(::getpid());
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::string dir = "/proc/" + std::to_string(pid);
        std::ifstream status(dir + "/status");
        std::string line;
        bool child = false;
        while (std::getline(status, line))
            child = child || line == parent;
        std::ifstream cmdline(dir + "/cmdline");
        std::stringstream words;
        words << cmdline.rdbuf();
        if (child && words.str().find("--scan-worker") != std::string::npos) workers.insert(pid);
    }
    ::closedir(proc);
    return workers;
}

// The note under the list as the window shows it.
struct NoteSeen {
    bool shown = false;
    QString text;
    QString accessibleName;
    bool takesFocus = false;
};

NoteSeen NoteOfWindow() {
    QLabel* note = Tarn->Form()->TableFullNote;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(note);
    return {note->isVisible(), note->text(),
            accessible ? accessible->text(QAccessible::Name) : QString(),
            note->focusPolicy() != Qt::NoFocus};
}

// Runs the program until its first scan has ended; the rows it listed, and
// the note under them.
std::vector<QStringList> RowsOfFirstScan(int* rowsSeenDuringScan = nullptr,
                                         NoteSeen* note = nullptr) {
    bool sawScan = false;
    std::vector<QStringList> rows;
    QueuedObserver observer(50ms, 90s, [&] {
        if (ScanRunning()) {
            sawScan = true;
            if (rowsSeenDuringScan)
                *rowsSeenDuringScan = std::max(*rowsSeenDuringScan, ListedRows());
            return;
        }
        if (!sawScan || !Tarn || !rows.empty()) return;
        QTreeWidget* list = Tarn->Form()->NetTree;
        for (int r = 0; r < list->topLevelItemCount(); ++r) {
            QStringList texts;
            for (int c = 0; c < list->columnCount(); ++c)
                texts << list->topLevelItem(r)->text(c);
            rows.push_back(texts);
        }
        rows.push_back({}); // the end mark, so that an empty list counts as read
        if (note) *note = NoteOfWindow();
        Tarn->close();
    });
    RunKestrel(*qApp);
    observer.Stop();
    if (!rows.empty()) rows.pop_back();
    return rows;
}

std::string Kestrelctl(const std::string& arguments, int* status) {
    char pattern[] = "/tmp/kestrel-ctl-out-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ::close(fd);
    const int raw = std::system(
        (KESTRELCTL_PATH " " + arguments + " >" + pattern + " 2>/dev/null </dev/null").c_str());
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(pattern);
    std::stringstream out;
    out << in.rdbuf();
    ::unlink(pattern);
    return out.str();
}

// A message box as the window showed it, with the rows listed at that moment.
struct ShownWithRows {
    kestrel::ShownMessage message;
    int rows;
};

class MessagesWithRows : public kestrel::MessageBoxSink {
  public:
    void Show(const std::string& text, const std::string& title,
              kestrel::MessageIcon icon) override {
        shown.push_back({{text, title, icon}, ListedRows()});
    }
    std::vector<ShownWithRows> shown;
};

} // namespace

class ParallelScanWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void lists_kestrelctls_rows_in_its_order_each_as_soon_as_its_place_is_certain();
    void says_under_the_list_that_the_full_list_left_stations_of_an_adapter_out();
    void quit_during_the_scan_ends_within_a_second_with_no_worker_left_data();
    void quit_during_the_scan_ends_within_a_second_with_no_worker_left();
    // Last: it takes the raw-frame right from every program this process starts.
    void shows_each_adapters_message_once_in_adapter_order_after_the_serial_row();
};

void ParallelScanWindowTest::
    lists_kestrelctls_rows_in_its_order_each_as_soon_as_its_place_is_certain() {
    if (!kestrel::test::InPrivateNetNamespace()) QSKIP("needs a private network namespace (root)");
    // kp1 has no station; kp2 is down, so its channel is never bound.
    SimStations sim({.adapters = {"kp0", "kp1", "kp2", "kp3"},
                     .serial = true,
                     .stations = {
                         "name=ser,link=serial,essid=bench,channel=3",
                         "name=a1,link=kp0s,mac=" + Mac(3, 1) + ",essid=a1,channel=1",
                         "name=both,link=kp0s+kp3s,mac=" + Mac(3, 2) + ",essid=both,type=3",
                         "name=c1,link=kp2s,mac=" + Mac(3, 3) + ",essid=c1",
                         "name=d1,link=kp3s,mac=" + Mac(3, 4) + ",essid=d1,domain=ETSI",
                     }});
    std::string why;
    QVERIFY2(sim.Ready(&why), why.c_str());
    QCOMPARE(kestrel::test::RunCommand("ip link set dev kp2 down"), 0);
    kestrel::test::SetComPortsTo(sim.SerialPath());

    int rowsDuringScan = 0;
    NoteSeen note;
    note.shown = true;
    const std::vector<QStringList> window = RowsOfFirstScan(&rowsDuringScan, &note);
    // Every station that answered is listed: nothing under the list.
    QVERIFY(!note.shown);
    QCOMPARE(note.text, QString());
    QStringList listed;
    for (const QStringList& row : window)
        listed << row[0].trimmed() + " " + row[1] + " " + row[5];
    QCOMPARE(listed,
             QStringList({"01 02 01 06 03 03 RS232 bench", "02 00 00 00 03 01 Ethernet a1",
                          "02 00 00 00 03 02 Ethernet both", "02 00 00 00 03 02 Ethernet both",
                          "02 00 00 00 03 04 Ethernet d1"}));
    // Rows came while the later ones were still being read.
    QVERIFY2(rowsDuringScan >= 2,
             qPrintable(QString("%1 rows during the scan").arg(rowsDuringScan)));

    int status = -1;
    const auto ctl = nlohmann::json::parse(Kestrelctl("scan --json", &status), nullptr, false);
    QCOMPARE(status, 0);
    QVERIFY(ctl.is_array());
    QCOMPARE(ctl.size(), window.size());
    for (size_t r = 0; r < window.size(); ++r) {
        const auto& row = ctl[r];
        const QStringList& shown = window[r];
        const QString type =
            row["type"].is_null() ? QString() : QString::fromStdString(row["type"]);
        const QStringList expected = {QString::fromStdString(row["listed_as"]),
                                      QString::fromStdString(row["link"]),
                                      type,
                                      QString::number(row["channel"].get<int>()),
                                      QString::fromStdString(row["manufacturer"]),
                                      QString::fromStdString(row["essid"]),
                                      QString::fromStdString(row["domain"])};
        QStringList seen = shown;
        seen[2] = seen[2].trimmed();
        QCOMPARE(seen, expected);
    }
}

void ParallelScanWindowTest::
    says_under_the_list_that_the_full_list_left_stations_of_an_adapter_out() {
    if (!kestrel::test::InPrivateNetNamespace()) QSKIP("needs a private network namespace (root)");
    constexpr int Stations = 20;
    kestrel::test::SimSetup setup{.adapters = {"kn0"}};
    for (int n = 0; n < Stations; ++n)
        setup.stations.push_back("name=n" + std::to_string(n) + ",link=kn0s,mac=" + Mac(7, n) +
                                 ",essid=e" + std::to_string(n));
    SimStations sim(setup);
    std::string why;
    QVERIFY2(sim.Ready(&why), why.c_str());
    kestrel::test::SetAbsentComPorts();

    // No message box says it: installed once the program's own boxes are.
    MessagesWithRows boxes;
    QObject scope;
    QMetaObject::invokeMethod(
        &scope, [&] { kestrel::SetMessageBoxSink(&boxes); }, Qt::QueuedConnection);
    NoteSeen note;
    const std::vector<QStringList> rows = RowsOfFirstScan(nullptr, &note);
    kestrel::SetMessageBoxSink(nullptr);

    QCOMPARE(rows.size(), size_t{15});
    QVERIFY(boxes.shown.empty());
    QVERIFY(note.shown);
    const QString text = "The list is full: more stations may have answered on kn0. "
                         "kestrelctl scan lists every one.";
    QCOMPARE(note.text, text);
    QCOMPARE(note.accessibleName, text);
    QVERIFY(!note.takesFocus);

    // The wire as before: one discovery broadcast, which every station heard
    // once, then the five queries of a configuration read for each listed
    // station and not a frame more for the five left out.
    std::set<int> listed;
    for (const QStringList& row : rows) {
        QCOMPARE(row[1], QString("Ethernet"));
        const int n = row[5].mid(1).toInt();
        QCOMPARE(row[5], QString("e%1").arg(n));
        QCOMPARE(row[0].trimmed(), QString::fromStdString(Mac(7, n)).replace('-', ' '));
        listed.insert(n);
    }
    QCOMPARE(listed.size(), size_t{15});
    const char* const queries[] = {"ATn", "ATi", "ATESSID", "AT#c", "ATdomain"};
    for (int n = 0; n < Stations; ++n) {
        const std::string station = " n" + std::to_string(n) + " kn0s ";
        QCOMPARE(sim.CountLines({station + "rx identity-request "}), 1);
        const bool asked = listed.count(n) > 0;
        QCOMPARE(sim.CountLines({station + "rx command "}), asked ? 5 : 0);
        for (const char* query : queries)
            QCOMPARE(sim.CountLines({station + "rx command \"" + query + "\\r\\n\""}),
                     asked ? 1 : 0);
    }
}

void ParallelScanWindowTest::quit_during_the_scan_ends_within_a_second_with_no_worker_left_data() {
    QTest::addColumn<bool>("closeBox");
    QTest::newRow("Ctrl+X") << false;
    QTest::newRow("close box") << true;
}

void ParallelScanWindowTest::quit_during_the_scan_ends_within_a_second_with_no_worker_left() {
    if (!kestrel::test::InPrivateNetNamespace()) QSKIP("needs a private network namespace (root)");
    QFETCH(bool, closeBox);
    SimStations sim({.adapters = {"kq0", "kq1", "kq2", "kq3"},
                     .stations = {"name=s0,link=kq0s", "name=s1,link=kq1s", "name=s2,link=kq2s",
                                  "name=s3,link=kq3s"}});
    std::string why;
    QVERIFY2(sim.Ready(&why), why.c_str());
    kestrel::test::SetAbsentComPorts();

    std::set<pid_t> workers;
    Clock::time_point quitAt{};
    QueuedObserver observer(50ms, 90s, [&] {
        if (quitAt != Clock::time_point{} || !ScanRunning()) return;
        const std::set<pid_t> now = OwnScanWorkers();
        workers.insert(now.begin(), now.end());
        // In the middle of discovery, every adapter's worker at work.
        if (now.size() < 4 || sim.CountLines({" rx identity-request "}) < 4) return;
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
             qPrintable(QString("ended %1 s after the quit")
                            .arg(std::chrono::duration<double>(ended - quitAt).count())));
    QCOMPARE(workers.size(), size_t{4});
    for (const pid_t pid : workers)
        QVERIFY2(::kill(pid, 0) != 0 && errno == ESRCH, "a worker was left behind");
    QVERIFY(OwnScanWorkers().empty());
}

void ParallelScanWindowTest::
    shows_each_adapters_message_once_in_adapter_order_after_the_serial_row() {
    if (!kestrel::test::InPrivateNetNamespace()) QSKIP("needs a private network namespace (root)");
    SimStations sim({.adapters = {"kr0", "kr1", "kr2"},
                     .serial = true,
                     .stations = {"name=ser,link=serial", "name=s0,link=kr0s"}});
    std::string why;
    QVERIFY2(sim.Ready(&why), why.c_str());
    kestrel::test::SetComPortsTo(sim.SerialPath());
    // The workers, started by exec, have no right to raw frames: each
    // adapter's channel refuses to open.
    QCOMPARE(::prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0), 0);

    MessagesWithRows messages;
    // Installed once the program's own boxes are: a queued call runs at the
    // first wait of the start-up or in the message loop, before the scan.
    QObject scope; // a call still pending when this function returns never runs
    QMetaObject::invokeMethod(
        &scope, [&] { kestrel::SetMessageBoxSink(&messages); }, Qt::QueuedConnection);
    const std::vector<QStringList> rows = RowsOfFirstScan();
    kestrel::SetMessageBoxSink(nullptr);

    QCOMPARE(rows.size(), size_t{1});
    QCOMPARE(rows[0][1], QString("RS232"));
    QCOMPARE(messages.shown.size(), size_t{3});
    for (const ShownWithRows& shown : messages.shown) {
        QCOMPARE(shown.message, (kestrel::ShownMessage{"Unable to open VxD, Error code:1",
                                                       "Kestrel", kestrel::MessageIcon::None}));
        QCOMPARE(shown.rows, 1);
    }
}

int main(int argc, char** argv) {
    return kestrel::test::RunFormTest<ParallelScanWindowTest>(argc, argv);
}

#include "ParallelScanWindowTest.moc"
