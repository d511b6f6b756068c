// The main window as a user first sees it, started the way the program starts,
// in a network namespace of its own and with no serial port to find.
#include "app/Startup.h"
#include "tests/support/FormTestMain.h"
#include "tests/support/NetNamespace.h"
#include "ui/Main.h"
#include "ui_Main.h"

#include <QApplication>
#include <QHeaderView>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

// Timers with a real interval: a zero-interval single shot is a queued call,
// which the wait hook would run inside the window's start-up waits.
constexpr int SoonMs = 5;

// Each slot starts the program through RunKestrel, which blocks in its own event loop. Checks that
// need the live window are therefore queued on timers before that call and reach the window
// through the global Tarn.
class MainWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void layout_captions_columns_and_menu();
    void browse_is_enabled_once_the_first_scan_has_ended_and_ctrl_x_exits_with_0();
    void station_texts_show_as_latin1_with_line_breaks_as_spaces();

  private:
    void checkLayout();
};

void MainWindowTest::layout_captions_columns_and_menu() {
    // The check runs SoonMs after the loop starts, once RunKestrel has built the window. A failed
    // QCOMPARE returns only from checkLayout, so Tarn->close() still runs, the loop still ends and
    // RunKestrel's 0 is still compared.
    QTimer::singleShot(SoonMs, [this] {
        checkLayout();
        Tarn->close();
    });
    QCOMPARE(RunKestrel(*qApp), 0);
}

void MainWindowTest::checkLayout() {
    Ui::TTarn* form = Tarn->Form();
    QCOMPARE(Tarn->windowTitle(), QString("Configuration and Upgrade Utility"));
    QCOMPARE(Tarn->size(), QSize(716, 550));
    QCOMPARE(form->Logo->text(), QString("Kestrel"));
    QCOMPARE(form->Label2->text(), QString("Configuration and Upgrade Utility V2.0.1"));
    QCOMPARE(form->Scan->text(), QString("Browse ..."));
    QCOMPARE(form->Scan->geometry(), QRect(8, 32, 75, 25));
    QCOMPARE(form->Panel2->height(), 65);

    // Captions and widths pair up by index: column 3 must read "CH" and be 50 pixels wide. The
    // column count must be exactly seven.
    const QStringList captions = {"Station", "Link", "Type", "CH", "Model", "ESSID", "Domain"};
    const QList<int> widths = {150, 100, 100, 50, 100, 100, 100};
    QCOMPARE(form->NetTree->columnCount(), captions.size());
    for (int c = 0; c < captions.size(); ++c) {
        QCOMPARE(form->NetTree->headerItem()->text(c), captions[c]);
        QCOMPARE(form->NetTree->columnWidth(c), widths[c]);
    }
    QCOMPARE(form->Option->title(), QString("Option"));
    // The order of the menu's actions is checked: RS232 with Ctrl+R first, then Exit with Ctrl+X.
    const auto actions = form->Option->actions();
    QCOMPARE(actions.size(), 2);
    QCOMPARE(actions[0]->objectName(), QString("SetRS232"));
    QCOMPARE(actions[0]->text(), QString("RS232"));
    QCOMPARE(actions[0]->shortcut(), QKeySequence("Ctrl+R"));
    QCOMPARE(actions[1]->objectName(), QString("RunExit"));
    QCOMPARE(actions[1]->text(), QString("Exit"));
    QCOMPARE(actions[1]->shortcut(), QKeySequence("Ctrl+X"));
    QVERIFY(!form->FindHost->isVisible());
}

void MainWindowTest::browse_is_enabled_once_the_first_scan_has_ended_and_ctrl_x_exits_with_0() {
    bool disabledBeforeScan = false;
    bool enabledAfterScan = false;
    QObject scope; // a check still pending when this function returns never runs
    QTimer::singleShot(SoonMs, &scope, [&] {
        Ui::TTarn* form = Tarn->Form();
        // The first scan waits for Timer1: until it has run, "Browse ..." stays off.
        disabledBeforeScan = !form->Scan->isEnabled() && Tarn->Timer1().isActive();
        // qWaitFor spins the event loop for up to 5000 ms, so the first scan and Timer1 can run
        // while this lambda is itself inside RunKestrel's loop.
        enabledAfterScan = QTest::qWaitFor([&] { return form->Scan->isEnabled(); }, 5000);
        QVERIFY(!Tarn->Timer1().isActive());
        QVERIFY(!form->FindHost->isVisible());
        QCOMPARE(form->NetTree->topLevelItemCount(), 0);
        // Key clicks go to the active window, so the test waits for Tarn to be active before
        // Ctrl+X is sent to reach its shortcut.
        Tarn->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Tarn));
        QTest::keyClick(Tarn, Qt::Key_X, Qt::ControlModifier);
    });
    // If Ctrl+X never ends the loop, the watchdog exits it with 99 after 20 s, longer than the 5 s
    // scan wait. The test then fails on the exit code instead of hanging.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(20000);
    const int exitCode = RunKestrel(*qApp);
    // The flags are read after RunKestrel returns. If the timer never fired, both stay false and
    // the test fails here.
    QVERIFY(disabledBeforeScan);
    QVERIFY(enabledAfterScan);
    QCOMPARE(exitCode, 0);
}

void MainWindowTest::station_texts_show_as_latin1_with_line_breaks_as_spaces() {
    // The window is built directly, not through RunKestrel, so rows are added without any scan or
    // station.
    TTarn window;
    // \xFC and \xE9 are Latin-1 bytes. The ESSID's CR and LF each become a space, so
    // "Caf\xE9\r\nNet" shows as "Café" followed by two spaces and "Net".
    const kestrel::StationRow row = {"02 00 00 00 00 01 ", "Ethernet",       "AP",  "1",
                                     "M\xFCller Funk",     "Caf\xE9\r\nNet", "ETSI"};
    window.AddRow(row);
    // Inserting at 0 puts this row on top and pushes the row added first to index 1. Its bare LF
    // becomes a single space.
    window.InsertRow(0, {"02 00 00 00 00 02 ", "Ethernet", "AP", "1", "Line\nfeed", "", "MKK"});
    QTreeWidget* list = window.Form()->NetTree;
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->topLevelItem(1)->text(4), QString::fromUtf8("M\u00FCller Funk"));
    QCOMPARE(list->topLevelItem(1)->text(5), QString::fromUtf8("Caf\u00E9  Net"));
    QCOMPARE(list->topLevelItem(0)->text(4), QString("Line feed"));
    // One line high, as every other row.
    QCOMPARE(list->visualItemRect(list->topLevelItem(1)).height(),
             list->visualItemRect(list->topLevelItem(0)).height());
}

int main(int argc, char** argv) {
    return kestrel::test::RunFormTest<MainWindowTest>(argc, argv);
}

#include "MainWindowTest.moc"
