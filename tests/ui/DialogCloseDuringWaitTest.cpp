// A close box or Escape pressed on the access control editor, the password
// dialog or the serial dialog while its exchange waits on a station that does
// not answer: the exchange runs to its end (the line carries its command, the
// user is told with the dialog still open), and then the dialog closes (the
// access control editor after a change as "Cancel" does). The
// upgrade dialog still refuses while its transfer runs.
#include "link/SerialPortDriver.h"
#include "platform/MessageBox.h"
#include "platform/RebootWait.h"
#include "station/AccessControl.h"
#include "station/SharedState.h"
#include "station/UpgradeTransfer.h"
#include "tests/station/StationRig.h"
#include "tests/support/CloseDuringWait.h"
#include "tests/support/FormTestMain.h"
#include "ui/Firmware.h"
#include "ui/Passwd.h"
#include "ui/QtPlatform.h"
#include "ui/Rs232.h"
#include "ui/Web.h"
#include "ui_Firmware.h"
#include "ui_Passwd.h"
#include "ui_Rs232.h"
#include "ui_Web.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <fstream>
#include <functional>
#include <memory>

using namespace kestrel;
using namespace kestrel::test;

namespace {

constexpr int TimedOut = 99;

// Messages shown, and whether the dialog was still open at each.
class MessagesWithDialog : public RecordingMessageBox {
  public:
    explicit MessagesWithDialog(const QDialog* dialog) : dialog_(dialog) {}
    void Show(const std::string& text, const std::string& title, MessageIcon icon) override {
        RecordingMessageBox::Show(text, title, icon);
        dialogOpen.push_back(dialog_->isVisible());
    }
    std::vector<bool> dialogOpen;

  private:
    const QDialog* dialog_;
};

// Runs the dialog modally, acts once it shows, and returns its result; a
// dialog still open after 12 s ends with TimedOut.
int ExecActing(QDialog& dialog, const std::function<void()>& act) {
    QTimer start;
    start.setInterval(10);
    QObject::connect(&start, &QTimer::timeout, [&] {
        if (QApplication::activeModalWidget() != &dialog) return;
        start.stop();
        act();
    });
    start.start();
    QTimer watchdog; // repeating: a tick dropped during a wait comes again
    watchdog.setInterval(12000);
    QObject::connect(&watchdog, &QTimer::timeout, [&] { dialog.done(TimedOut); });
    watchdog.start();
    return dialog.exec();
}

// Chooses an item of the open list, as the user does.
void Pick(QComboBox* list, int index) {
    list->showPopup();
    QAbstractItemView* view = list->view();
    view->setCurrentIndex(list->model()->index(index, 0));
    QTest::keyClick(view, Qt::Key_Return);
}

// An image file with its CRC-16/CCITT-FALSE after it, low byte first.
void WriteImage(const std::string& path) {
    std::string bytes(100, '\x5A');
    uint16_t crc = 0xFFFF;
    for (unsigned char byte : bytes) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    bytes += static_cast<char>(crc & 0xFF);
    bytes += static_cast<char>(crc >> 8);
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Case {
    const char* name;
    CloseRequest request;
    // Makes the dialog, acts on it while shown (the click that waits), and
    // names the line the station must have received.
    std::function<std::unique_ptr<QDialog>()> make;
    std::function<void(QDialog&)> act;
    const char* sent;
    bool told; // the user is told of the silence
    // A change went to the station: the request then does what "Cancel"
    // does, a restart without storing.
    bool restarts = false;
};

} // namespace

class DialogCloseDuringWaitTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { InstallQtPlatform(); }
    void request_made_during_a_wait_closes_the_dialog_once_the_wait_is_over();
    void close_during_a_transfer_is_refused_and_the_transfer_ends_by_itself();
};

void DialogCloseDuringWaitTest::
    request_made_during_a_wait_closes_the_dialog_once_the_wait_is_over() {
    const auto editor = [] { return std::unique_ptr<QDialog>(new TNetManager); };
    const auto web = [](QDialog& dialog) { return static_cast<TNetManager&>(dialog).Form(); };
    const Case cases[] = {
        {"access editor Add", CloseRequest::Escape, editor,
         [&](QDialog& dialog) {
             web(dialog)->SelectNode->setEditText("001122334455");
             QTest::mouseClick(web(dialog)->AddNode, Qt::LeftButton);
         },
         "ATs+001122334455\r\n", true, true},
        {"access editor Delete", CloseRequest::CloseBox, editor,
         [&](QDialog& dialog) {
             QTreeWidget* list = web(dialog)->FilterView;
             list->setCurrentItem(list->topLevelItem(0));
             web(dialog)->DelNode->setEnabled(true); // as the list's focus leaves it
             QTest::mouseClick(web(dialog)->DelNode, Qt::LeftButton);
         },
         "ATs-AABBCCDDEEFF\r\n", true, true},
        {"access editor mode button", CloseRequest::Escape, editor,
         [&](QDialog& dialog) { QTest::mouseClick(web(dialog)->IncludeMode, Qt::LeftButton); },
         "ATsa1\r\n", false, true},
        {"access editor OK", CloseRequest::CloseBox, editor,
         [&](QDialog& dialog) { QTest::mouseClick(web(dialog)->NetOK, Qt::LeftButton); },
         "AT&w\r\n", true},
        {"password OK", CloseRequest::Escape,
         [] { return std::unique_ptr<QDialog>(new TPasswdBox); },
         [](QDialog& dialog) {
             Ui::TPasswdBox* box = static_cast<TPasswdBox&>(dialog).Form();
             box->OldPasswd->setText("admin");
             box->NewPasswd->setText("secret");
             QTest::mouseClick(box->PasswdOK, Qt::LeftButton);
         },
         "AT#999=1/admin\r\n", true},
        {"serial speed probe", CloseRequest::Escape,
         [] { return std::unique_ptr<QDialog>(new TRS232Form); },
         [](QDialog& dialog) { Pick(static_cast<TRS232Form&>(dialog).Form()->BaudRateList, 1); },
         "AT\r\n", true},
        {"serial auto detection", CloseRequest::CloseBox,
         [] { return std::unique_ptr<QDialog>(new TRS232Form); },
         [](QDialog& dialog) {
             QTest::mouseClick(static_cast<TRS232Form&>(dialog).Form()->AutoDetect, Qt::LeftButton);
         },
         "+++", false},
    };
    for (const Case& c : cases) {
        SetAbsentComPorts();
        AccessTable = TAccessTable{};
        SelectedEntry = -1;
        // COM 2: a line on which the station answers the editor's first
        // questions and nothing after.
        ScriptedSerialLine line;
        QVERIFY(line.Ready());
        line.peer.Answer("ATsa\r\n", "0\r\n");
        line.peer.Answer("ATsn\r\n", "1\r\n");
        line.peer.Answer("ATs\r\n", "AABBCCDDEEFF\r\n");
        ComPortIndex = 1;
        BaudIndex = 2;

        std::unique_ptr<QDialog> dialog = c.make();
        MessagesWithDialog messages(dialog.get());
        CloseDuringWait request(dialog.get(), c.request);
        const int result = ExecActing(*dialog, [&] { c.act(*dialog); });

        QVERIFY2(request.Made(), c.name);
        const int expected = c.restarts ? ModalResultCancel : int(QDialog::Rejected);
        QVERIFY2(result == expected,
                 qPrintable(QString("%1: ended with %2").arg(c.name).arg(result)));
        QVERIFY2(!dialog->isVisible(), c.name);
        const std::string received = line.peer.Received();
        const size_t sent = received.find(c.sent);
        QVERIFY2(sent != std::string::npos, c.name);
        const bool restarted = received.find("ATz\r\n", sent) != std::string::npos;
        QVERIFY2(restarted == c.restarts, c.name);
        if (c.told) {
            QVERIFY2(!messages.shown.empty(), c.name);
            QVERIFY2(messages.dialogOpen.back(), c.name);
        }
    }
}

void DialogCloseDuringWaitTest::
    close_during_a_transfer_is_refused_and_the_transfer_ends_by_itself() {
    SetAbsentComPorts();
    ScriptedSerialLine line; // the station never answers: the transfer fails by itself
    QVERIFY(line.Ready());
    TempDir dir;
    const std::string image = dir.File("image.bin");
    WriteImage(image);
    TUpgradeForm form;
    MessagesWithDialog messages(&form);
    CloseDuringWait request(&form, CloseRequest::CloseBox, [] { return UpgradeRunning; });
    const int result = ExecActing(form, [&] {
        form.Form()->FileName->setText(QString::fromStdString(image));
        QTest::mouseClick(form.Form()->Execution, Qt::LeftButton);
    });
    UpgradeRunning = false;
    QVERIFY(request.Made());
    QCOMPARE(result, 1); // ended by the transfer, not by the close box
    QVERIFY(!messages.shown.empty());
    QCOMPARE(messages.shown.back().text, std::string("Firmware Upgrade Fail"));
    QVERIFY(messages.dialogOpen.back());
}

int main(int argc, char** argv) {
    return kestrel::test::RunFormTest<DialogCloseDuringWaitTest>(argc, argv);
}

#include "DialogCloseDuringWaitTest.moc"
