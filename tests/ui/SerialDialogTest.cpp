// The serial configuration dialog as the user drives it, offscreen: ports and
// speeds applied and probed as they are picked, against kestrel-sim's serial
// station, a silent pseudo-terminal and ports that do not exist; what OK and
// Cancel keep, and what the next scan does with it.
#include "link/LinkLayer.h"
#include "platform/MessageBox.h"
#include "platform/RebootWait.h"
#include "station/Discovery.h"
#include "station/SharedState.h"
#include "station/StationTable.h"
#include "tests/station/StationRig.h"
#include "tests/support/FormTestMain.h"
#include "ui/Rs232.h"
#include "ui_Rs232.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <memory>

using namespace kestrel;
using namespace kestrel::test;

namespace {

// Picks an item from the open list, as the user does.
void Pick(QComboBox* list, int index) {
    // The item is chosen in the open popup's view and committed with Return, so the combo box
    // takes it as a user's pick and not as a programmatic index change.
    list->showPopup();
    QAbstractItemView* view = list->view();
    view->setCurrentIndex(list->model()->index(index, 0));
    QTest::keyClick(view, Qt::Key_Return);
}

// A station list that only counts added and inserted rows, so a scan's finds can be counted
// without a window.
class NoRows : public StationListSink {
  public:
    void DeleteAllRows() override {}
    void AddRow(const StationRow&) override { ++rows; }
    void DeleteRow(int) override {}
    void InsertRow(int, const StationRow&) override { ++rows; }
    int rows = 0;
};

// Each sim log line holding " rx command " is one command the simulated station received. Tests
// compare the count before and after an action.
int CommandCount(SimProcess& sim) {
    int count = 0;
    for (const auto& line : sim.LogLines())
        count += line.find(" rx command ") != std::string::npos ? 1 : 0;
    return count;
}

} // namespace

class SerialDialogTest : public QObject {
    Q_OBJECT
  private slots:
    // Every test starts with absent ports, a fresh recorder of shown messages, and both indexes at
    // -1, which the OK test shows to mean nothing selected.
    void init() {
        SetAbsentComPorts();
        messages_ = std::make_unique<RecordingMessageBox>();
        ComPortIndex = -1;
        BaudIndex = -1;
    }
    void cleanup() {
        messages_.reset();
        // SerialDrv may point at a driver local to the finished test. Clearing it keeps the next
        // test from reaching that driver.
        SerialDrv = nullptr;
    }

    void controls_and_the_device_each_port_stands_for();
    void port_that_cannot_be_opened_is_reported_and_leaves_no_port_open();
    void speed_is_probed_at_once_with_and_without_a_station();
    void auto_detection_without_a_free_port_leaves_both_lists_unselected();
    void cancel_keeps_the_picked_port_open_and_the_indexes_as_they_were();
    void ok_stores_the_selections_and_none_makes_the_scan_skip_the_serial_line();
    void typed_text_that_is_no_item_does_nothing();

  private:
    std::unique_ptr<RecordingMessageBox> messages_;
};

void SerialDialogTest::controls_and_the_device_each_port_stands_for() {
    ::setenv("KESTREL_COM2", "/tmp/kestrel-test-cable", 1);
    TSerialPortDriver port;
    SerialDrv = &port;
    ComPortIndex = 1;
    BaudIndex = 2;
    TRS232Form dialog;
    dialog.show();
    Ui::TRS232Form* form = dialog.Form();
    QCOMPARE(dialog.windowTitle(), QString("RS232 Configuration"));
    QCOMPARE(form->COMPortList->currentText(), QString("COM 2"));
    QCOMPARE(form->BaudRateList->currentText(), QString("19200"));
    QCOMPARE(form->PortDevice->text(), QString("/tmp/kestrel-test-cable (not present)"));
    // A screen reader reads the device, not a caption.
    QCOMPARE(QAccessible::queryAccessibleInterface(form->PortDevice)->text(QAccessible::Name),
             form->PortDevice->text());
    QCOMPARE(form->Label1->buddy(), form->COMPortList);
    QCOMPARE(form->Label2->buddy(), form->BaudRateList);
    QCOMPARE(form->AutoDetect->accessibleName(), QString("Auto Detection"));
    QVERIFY(form->AutoDetect->font().bold());
    // Shown, nothing was applied: the selections came from the indexes.
    QVERIFY(!port.Connected());
    QVERIFY(messages_->shown.empty());
}

void SerialDialogTest::port_that_cannot_be_opened_is_reported_and_leaves_no_port_open() {
    SimSerialStation station("name=ser,link=serial");
    QVERIFY(station.Ready());
    SerialRig rig; // COM 2, the station's line
    QVERIFY(rig.Connected());
    // The rig holds COM 2 open. Picking index 2 (COM 3, absent) must fail, report once and leave
    // no port open, while the list still shows COM 3.
    ComPortIndex = 1;
    BaudIndex = 2;
    TRS232Form dialog;
    dialog.show();
    Pick(dialog.Form()->COMPortList, 2);
    QCOMPARE(messages_->shown.size(), size_t{1});
    QVERIFY((messages_->shown[0] == ShownMessage{"Error COM Port", "RS232", MessageIcon::None}));
    QVERIFY(!rig.Port().Connected());
    QCOMPARE(dialog.Form()->COMPortList->currentText(), QString("COM 3"));

    // With no port open the speed probe fails at once.
    QElapsedTimer clock;
    clock.start();
    Pick(dialog.Form()->BaudRateList, 2);
    // 190 ms stays below the 200 ms an unanswered probe takes in the next test, so the failure
    // came without waiting on the line.
    QVERIFY(clock.elapsed() < 190);
    QCOMPARE(messages_->shown.size(), size_t{2});
    QVERIFY((messages_->shown[1] == ShownMessage{"Error Baud Rate", "RS232", MessageIcon::None}));
    // The failed probe leaves the rig's port at the 19200 it had before.
    QCOMPARE(rig.Port().ComPortSpeed(), br19200);
}

void SerialDialogTest::speed_is_probed_at_once_with_and_without_a_station() {
    {
        SimSerialStation station("name=ser,link=serial");
        QVERIFY(station.Ready());
        SerialRig rig;
        QVERIFY(rig.Connected());
        // The rig starts at 4800, so picking 19200 shows up as a change of the port's speed.
        rig.Port().SetComPortSpeed(br4800);
        TRS232Form dialog;
        dialog.show();
        // Counted after show(), so the comparison below sees only the probe the pick sends.
        const int before = CommandCount(station.Sim());
        Pick(dialog.Form()->BaudRateList, 2); // the station's 19200
        QVERIFY(messages_->shown.empty());
        QCOMPARE(rig.Port().ComPortSpeed(), br19200);
        // Gives the simulated station time to log the command before it is counted.
        QTest::qWait(100);
        QCOMPARE(CommandCount(station.Sim()), before + 1); // "AT"
    }
    {
        ScriptedSerialLine line; // a port with nothing behind it
        QVERIFY(line.Ready());
        line.peer.Answer("never sent", ""); // records what arrives, answers nothing
        TRS232Form dialog;
        dialog.show();
        QElapsedTimer clock;
        clock.start();
        // Index 1 is 9600. The probe waits for an answer that never comes, and the test takes the
        // elapsed time as proof that it waited, bounded between 200 and 1500 ms.
        Pick(dialog.Form()->BaudRateList, 1);
        const qint64 took = clock.elapsed();
        QVERIFY2(took >= 200 && took < 1500, qPrintable(QString::number(took)));
        QCOMPARE(messages_->shown.size(), size_t{1});
        QCOMPARE(messages_->shown[0].text, std::string("Error Baud Rate"));
        QCOMPARE(line.rig.Port().ComPortSpeed(), br9600); // kept though unanswered
        // Gives the peer time to read the bytes before what it received is compared.
        QTest::qWait(50);
        QCOMPARE(line.peer.Received(), std::string("AT\r\n"));
    }
}

void SerialDialogTest::auto_detection_without_a_free_port_leaves_both_lists_unselected() {
    // The driver is never opened and every port is absent, so auto detection finds nothing.
    TSerialPortDriver port;
    SerialDrv = &port;
    ComPortIndex = 1;
    BaudIndex = 2;
    TRS232Form dialog;
    dialog.show();
    // Detection finding nothing clears both lists to -1. It shows no message and leaves the
    // globals unchanged, since only OK stores them.
    QTest::mouseClick(dialog.Form()->AutoDetect, Qt::LeftButton);
    QCOMPARE(dialog.Form()->COMPortList->currentIndex(), -1);
    QCOMPARE(dialog.Form()->BaudRateList->currentIndex(), -1);
    QVERIFY(dialog.Form()->AutoDetect->isEnabled());
    QVERIFY(messages_->shown.empty());
    QCOMPARE(ComPortIndex, 1);
    QCOMPARE(BaudIndex, 2);
}

void SerialDialogTest::cancel_keeps_the_picked_port_open_and_the_indexes_as_they_were() {
    SimSerialStation station("name=ser,link=serial");
    QVERIFY(station.Ready());
    TSerialPortDriver port;
    port.SetComPortSpeed(br19200);
    SerialDrv = &port;
    ComPortIndex = 0;
    BaudIndex = 2;
    TRS232Form dialog;
    // exec() blocks in its own modal loop, so the user's steps are queued on a timer parented to
    // the dialog, 50 ms later, when the loop runs.
    QTimer::singleShot(50, &dialog, [&] {
        Pick(dialog.Form()->COMPortList, 1);
        QTest::mouseClick(dialog.Form()->RS232Cancel, Qt::LeftButton);
    });
    // The picked port stays open on COM 2, yet Cancel leaves ComPortIndex at 0 and BaudIndex at 2.
    QCOMPARE(dialog.exec(), ModalResultCancel);
    QVERIFY(messages_->shown.empty());
    QVERIFY(port.Connected());
    QCOMPARE(port.ComPort(), pnCOM2);
    QCOMPARE(ComPortIndex, 0);
    QCOMPARE(BaudIndex, 2);
    dialog.show(); // the earlier item again
    QCOMPARE(dialog.Form()->COMPortList->currentText(), QString("COM 1"));
}

void SerialDialogTest::ok_stores_the_selections_and_none_makes_the_scan_skip_the_serial_line() {
    SimSerialStation station("name=ser,link=serial");
    QVERIFY(station.Ready());
    SerialRig rig;
    QVERIFY(rig.Connected());
    // With no network adapters, the scan below can find only the station on the serial line.
    AdapterList.clear();
    TRS232Form dialog;
    QTimer::singleShot(50, &dialog, [&] {
        Pick(dialog.Form()->COMPortList, 1);
        Pick(dialog.Form()->BaudRateList, 2);
        QTest::mouseClick(dialog.Form()->RS232OK, Qt::LeftButton);
    });
    QCOMPARE(dialog.exec(), ModalResultOk);
    QCOMPARE(ComPortIndex, 1);
    QCOMPARE(BaudIndex, 2);
    NoRows rows;
    ScanStations(rows);
    QCOMPARE(rows.rows, 1); // the serial station

    // No selection: OK stores -1 and the scan leaves the line alone.
    ComPortIndex = -1;
    BaudIndex = 2;
    QTimer::singleShot(50, &dialog,
                       [&] { QTest::mouseClick(dialog.Form()->RS232OK, Qt::LeftButton); });
    QCOMPARE(dialog.exec(), ModalResultOk);
    QCOMPARE(ComPortIndex, -1);
    QCOMPARE(BaudIndex, 2);
    // The port stays open while the scan leaves it unused: no rows and no new commands.
    QVERIFY(rig.Port().Connected());
    const int before = CommandCount(station.Sim());
    NoRows none;
    ScanStations(none);
    QTest::qWait(100);
    QCOMPARE(none.rows, 0);
    QCOMPARE(CommandCount(station.Sim()), before);
    QVERIFY(messages_->shown.empty());
}

void SerialDialogTest::typed_text_that_is_no_item_does_nothing() {
    SimSerialStation station("name=ser,link=serial");
    QVERIFY(station.Ready());
    SerialRig rig;
    QVERIFY(rig.Connected());
    ComPortIndex = 1;
    BaudIndex = 2;
    TRS232Form dialog;
    dialog.show();
    // The window is activated so the typed keys reach the combo boxes' line edits.
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    const int before = CommandCount(station.Sim());
    for (QComboBox* list : {dialog.Form()->COMPortList, dialog.Form()->BaudRateList}) {
        list->setFocus();
        list->lineEdit()->selectAll();
        // "COM 9" names no item of either list; selectAll makes the typing replace the current
        // text.
        QTest::keyClicks(list->lineEdit(), "COM 9");
        QTest::keyClick(list->lineEdit(), Qt::Key_Return);
    }
    QTest::qWait(100);
    QVERIFY(dialog.isVisible()); // Enter in a list is no "OK"
    QVERIFY(messages_->shown.empty());
    QVERIFY(rig.Port().Connected());
    QCOMPARE(rig.Port().ComPort(), pnCOM2);
    QCOMPARE(CommandCount(station.Sim()), before);
    // OK now: the typed texts name no item.
    QTest::mouseClick(dialog.Form()->RS232OK, Qt::LeftButton);
    // After OK, both indexes are -1 because neither typed text matched an item.
    QCOMPARE(ComPortIndex, -1);
    QCOMPARE(BaudIndex, -1);
}

int main(int argc, char** argv) {
    return kestrel::test::RunFormTest<SerialDialogTest>(argc, argv);
}

#include "SerialDialogTest.moc"
