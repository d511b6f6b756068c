// The information dialog against kestrel-sim: one serial station on a
// pseudo-terminal and several Ethernet stations behind one veth. Each case
// double-clicks a row of the real main window's list, acts on the real dialog
// while it is shown, and checks what a user and the stations see: the fields,
// the buttons, the message boxes, the list row and the AT lines received.
#include "history/History.h"
#include "link/LinkLayer.h"
#include "platform/MessageBox.h"
#include "station/Discovery.h"
#include "station/Protocol.h"
#include "station/SharedState.h"
#include "station/StationTable.h"
#include "tests/e2e/SimStations.h"
#include "tests/support/CloseDuringWait.h"
#include "tests/support/FormTestMain.h"
#include "tests/support/NetNamespace.h"
#include "ui/Boot.h"
#include "ui/Firmware.h"
#include "ui/Forms.h"
#include "ui/Infobox.h"
#include "ui/Main.h"
#include "ui/Passwd.h"
#include "ui/QtPlatform.h"
#include "ui/Rs232.h"
#include "ui/Web.h"
#include "ui_Infobox.h"
#include "ui_Main.h"
#include "ui_Passwd.h"
#include "ui_Web.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

using namespace kestrel;

namespace {

// Rows of the list, in table order.
enum Row { SerRow, EthRow, SpainRow, MkkRow, Fcc12Row, MuteRow, ZeroRow, SlowRow, RowCount };

// One simulated station: the name it has in the simulator's log, its address, and the settings
// string that Setup appends after the name and link part of its line.
struct Station {
    const char* name;
    MacAddress address;
    const char* setup; // the simulator's settings after name, link and mac
};

// The address that marks the serial station. Setup compares each station's address against it to
// choose link=serial over the Ethernet link and a mac= setting, so no Ethernet station may share
// it.
constexpr MacAddress SerialAddress{0x01, 0x02, 0x01, 0x06, 0x03, 0x03};

// Indexed by Row, so its order must match the enum. initTestCase gives row i the address
// Stations[i].address, and each case opens a station by its row. The Ethernet addresses differ
// only in their last byte.
const Station Stations[RowCount] = {
    {"ser", SerialAddress,
     "password=admin,essid=serlab,type=Bss,domain=ETSI,channel=6,manufacturer=SerCo,"
     "version=0x02.0x13,acl-mode=include,acl=00-11-22-33-44-01+00-11-22-33-44-02+00-11-22-33-44-"
     "03"},
    {"eth",
     {0x02, 0, 0, 0, 0, 0x01},
     "password=admin,essid=ethlab,type=IBss,domain=FCC,channel=3,manufacturer=EthCo,"
     "version=0x03.0xA5,acl-mode=exclude,acl=00-11-22-33-44-01+00-11-22-33-44-02"},
    {"spain", {0x02, 0, 0, 0, 0, 0x02}, "password=admin,essid=es,type=AP,domain=Spain,channel=11"},
    {"mkk", {0x02, 0, 0, 0, 0, 0x03}, "password=admin,type=Repeater,domain=MKK,channel=14"},
    {"fcc12", {0x02, 0, 0, 0, 0, 0x04}, "password=admin,type=5,domain=FCC,channel=11"},
    {"mute", {0x02, 0, 0, 0, 0, 0x05}, "commands-at=none"},
    {"zero", {0x02, 0, 0, 0, 0, 0x06}, "password=admin,version=0.0,domain=FCC,channel=1"},
    {"slow", {0x02, 0, 0, 0, 0, 0x07}, "password=admin,fault=slow-restart,domain=FCC,channel=1"},
};

// Formats the six bytes as uppercase two-digit hex joined by hyphens; for example
// {0x02,0,0,0,0,0x01} gives "02-00-00-00-00-01". That is 17 characters plus the terminator, which
// fill the 18-byte buffer exactly. The result serves as the simulator's mac= value and as the
// station key in the history.
std::string MacText(const MacAddress& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

// Builds one simulator line per station. For the eth row the line is
// "name=eth,link=ki0s,mac=02-00-00-00-00-01," followed by that station's settings. The serial
// station instead gets ",link=serial" and no mac, and rides on the pseudo-terminal the setup asks
// for.
test::SimSetup Setup() {
    test::SimSetup setup{.adapters = {"ki0"}, .serial = true};
    for (const Station& station : Stations) {
        // The link is chosen by address equality, not by row, so the result depends only on
        // SerialAddress.
        const bool serial = station.address == SerialAddress;
        setup.stations.push_back(
            std::string("name=") + station.name +
            (serial ? ",link=serial" : ",link=ki0s,mac=" + MacText(station.address)) + "," +
            station.setup);
    }
    return setup;
}

// Owns the timers of WhenModal calls that have not acted yet; each test ends
// by dropping them, so an action meant for one test (one whose dialog never
// showed) cannot run in the next with references into a finished test.
QObject* PendingModalActions() {
    // Created on the first call and parented to the application, so it lives until the application
    // ends. Every WhenModal timer is a direct child of it, which lets DropPendingModalActions find
    // them.
    static QObject* owner = new QObject(qApp);
    return owner;
}

void DropPendingModalActions() {
    // Deleting a timer whose action has not run also removes its connection, so that action can
    // never fire later.
    qDeleteAll(PendingModalActions()->findChildren<QTimer*>(Qt::FindDirectChildrenOnly));
}

// Calls act once dialog is the active modal window. The timer repeats: the
// wait hook drops ticks while an exchange waits.
void WhenModal(QWidget* dialog, std::function<void()> act) {
    // Parenting the timer to the shared owner is what lets a test's cleanup delete it when its
    // dialog never showed.
    auto* timer = new QTimer(PendingModalActions());
    timer->setInterval(10);
    // act is captured by value, so the closure keeps its own copy even after the caller's
    // std::function is gone. Anything act captures by reference must still outlive the timer,
    // which is why pending timers are dropped at the end of each case.
    QObject::connect(timer, &QTimer::timeout, [timer, dialog, act] {
        // Any other window being the active modal, such as a message box or an inner dialog, makes
        // the tick do nothing. The timer then keeps polling every 10 ms.
        if (QApplication::activeModalWidget() != dialog) return;
        // The timer is stopped before act runs because act may open a modal dialog or start an
        // exchange. Either one runs a nested event loop in which a still-running timer would fire
        // again and call act a second time.
        timer->stop();
        // Deletion is deferred because deleting the timer inside its own timeout handler would
        // destroy this closure while it is still running.
        timer->deleteLater();
        act();
    });
    timer->start();
}

// The generated form of the global information dialog. Its widgets persist between openings, so
// checks may read them after the dialog has closed.
Ui::Tinformation* Info() {
    return information->Form();
}

// The enabled state of the three station buttons, compared as one value through the defaulted ==.
struct Buttons {
    bool accessEdit, update, doUpgrade;
    bool operator==(const Buttons&) const = default;
};

// The fields are read in the order AccessEdit, Update, DoUpgrade, matching the declaration order
// of Buttons.
Buttons StationButtonsNow() {
    return {Info()->AccessEdit->isEnabled(), Info()->Update->isEnabled(),
            Info()->DoUpgrade->isEnabled()};
}

// Returns the StationListColumns texts of a top-level row. If the row does not exist, item is
// null, the loop never runs, and the list is empty.
QStringList RowTexts(int row) {
    QStringList texts;
    const QTreeWidgetItem* item = Tarn->Form()->NetTree->topLevelItem(row);
    for (int column = 0; item && column < StationListColumns; ++column)
        texts << item->text(column);
    return texts;
}

// Returns the channel box's item texts in display order, for example "CH10, 2457MHz".
QStringList ChannelItems() {
    QStringList items;
    for (int index = 0; index < Info()->infoCH->count(); ++index)
        items << Info()->infoCH->itemText(index);
    return items;
}

// The rebuilt row is the one selected and current, not its neighbour.
bool StaysSelectedAndCurrent(int row) {
    // The result is true only when exactly one item is selected, and that item is both the row's
    // item and the tree's current item.
    const QTreeWidget* tree = Tarn->Form()->NetTree;
    const QTreeWidgetItem* item = tree->topLevelItem(row);
    const QList<QTreeWidgetItem*> selected = tree->selectedItems();
    return item && tree->currentItem() == item && selected.size() == 1 && selected.first() == item;
}

// Sets the field's text directly rather than typing it. The field keeps the text across openings
// of the dialog, so the password carries into later cases.
void SetPassword(const QString& password) {
    Info()->Password->setText(password);
}

} // namespace

// Runs as a Qt Test object: initTestCase and cleanupTestCase run once, and init and cleanup run
// around every case. The simulator, the forms and the station list are shared by all cases, and
// the cases run in declaration order. Later cases therefore see what earlier ones left behind,
// such as the password text and changes already written to a station.
class InformationDialogTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    // The private slots below run in this order. Upgrade's check on the Ethernet row relies on the
    // station keeping the values Modify wrote to it earlier.
    void version_text_shown_for_each_version();
    void password_typed_and_deleted_switches_the_station_buttons();
    void version_0_0_upgrades_without_a_password_session();
    void channel_list_and_network_type_follow_the_station();
    void modify_writes_the_first_channel_of_a_two_channel_domain();
    void modify_on_both_links_writes_in_order_and_rebuilds_the_row();
    void modify_with_a_wrong_password_enables_the_buttons_again();
    void modify_refuses_an_overlong_essid_and_a_typed_channel_before_any_session();
    void modify_reports_a_station_that_does_not_come_back();
    void access_status_for_include_exclude_and_a_silent_station();
    void change_closes_the_session_even_after_cancel();
    void upgrade_with_a_wrong_password_leaves_the_buttons_off_until_the_password_changes();
    void upgrade_rereads_the_station_refreshes_the_row_and_closes_the_session();
    void edit_runs_the_access_editor_inside_a_session();
    void dialog_is_centred_over_the_main_window_and_keyboard_usable();
    void close_requested_during_a_wait_closes_the_dialog_after_it();
    void value_labels_are_read_as_their_values_and_labelled_by_their_captions();
    void station_texts_that_look_like_markup_are_shown_as_they_are();
    void window_writes_are_recorded_as_the_desktop_users_and_ask_the_station_nothing_more();

  private:
    // Double-clicks the row; act runs while the dialog shows, then it is closed.
    void OpenStation(int row, const std::function<void()>& act);
    // Double-clicks the row and runs act while the dialog shows; the dialog
    // must then close by itself (a watchdog closes it after 20 s). False when
    // the watchdog had to.
    bool OpenStationLeftToClose(int row, const std::function<void()>& act);
    // The AT lines a station received after the log had `mark` lines.
    std::vector<std::string> CommandsSince(size_t mark, const std::string& station) const;
    // The current number of simulator log lines. Taking it just before a click makes CommandsSince
    // skip the reads that opening the dialog caused.
    size_t LogMark() const { return sim_->LogLines().size(); }

    // Owns the running simulator; it is reset last so the forms are gone before the stations are.
    std::unique_ptr<test::SimStations> sim_;
    // The program's forms, created as the program creates them. They bring with them the global
    // dialogs the cases use.
    std::unique_ptr<TForms> forms_;
    // Records every message box shown. It is recreated for each case, so shown starts empty.
    std::unique_ptr<RecordingMessageBox> messages_;
};

// Skips the whole run unless the process is in a private network namespace, since the Ethernet
// stations need their own veth. The simulator must be ready, and the COM port list pointed at its
// pseudo-terminal, before TForms is created. That order is what lets the main window find the
// serial station, as the two index checks confirm.
void InformationDialogTest::initTestCase() {
    if (!test::InPrivateNetNamespace()) QSKIP("needs a private network namespace (root)");
    sim_ = std::make_unique<test::SimStations>(Setup());
    std::string why;
    QVERIFY2(sim_->Ready(&why), why.c_str());
    test::SetComPortsTo(sim_->SerialPath());

    InstallQtPlatform();
    // The forms as the program creates them; the main window finds the serial station.
    forms_ = std::make_unique<TForms>();
    QVERIFY(ComPortIndex >= 0);
    QVERIFY(BaudIndex >= 0);
    // A fixed position for the main window. The centring case measures the dialog against this
    // window's frame.
    Tarn->move(40, 30);
    Tarn->show();
    // With the scan timer stopped, nothing rewrites the station table or the list behind the
    // test's back.
    Tarn->Timer1().stop(); // no scan: the test lists the stations itself

    // The list as a scan leaves it, with texts that show when a row is rebuilt.
    ResetStationTable();
    AdapterList = {"ki0"};
    StationTable.StationCount = RowCount;
    for (int row = 0; row < RowCount; ++row) {
        const bool serial = row == SerRow;
        StationTable.linkIndexes[row] = serial ? SerialLink : 0;
        StationTable.identities[row].SetStationAddress(Stations[row].address);
        Tarn->AddRow({"listed", serial ? "RS232" : "Ethernet", "", "", "", "", ""});
    }
}

// The forms are destroyed before the simulator, so no window is left talking to stations that have
// gone.
void InformationDialogTest::cleanupTestCase() {
    forms_.reset();
    sim_.reset();
}

void InformationDialogTest::init() {
    // A fresh recorder per case, so message-count checks see only that case's boxes.
    messages_ = std::make_unique<RecordingMessageBox>();
}

void InformationDialogTest::cleanup() {
    // Leftover actions are dropped first. Their closures hold references into the finished case,
    // and one that never ran could otherwise run during a later dialog.
    DropPendingModalActions();
    messages_.reset();
}

// The action is registered before the double-click because NetTreeDblClick runs the dialog modally
// and returns only after it closes. act therefore runs inside that nested loop. A failed check
// inside act returns only from act, and reject still follows, so the dialog closes either way.
void InformationDialogTest::OpenStation(int row, const std::function<void()>& act) {
    QTreeWidget* tree = Tarn->Form()->NetTree;
    // Selected and current, as a double-click leaves the row.
    tree->setCurrentItem(tree->topLevelItem(row));
    bool shown = false;
    WhenModal(information, [&] {
        shown = true;
        act();
        information->reject();
    });
    // The variable shown is captured by reference. The action runs before this call returns; if it
    // never runs, cleanup deletes the pending timer, so the reference is never used after
    // OpenStation returns.
    Tarn->NetTreeDblClick();
    QVERIFY2(shown, "the information dialog did not show");
}

// The row is selected without being made current, and the action only clicks. The dialog must
// close by itself when the work act started has finished.
bool InformationDialogTest::OpenStationLeftToClose(int row, const std::function<void()>& act) {
    QTreeWidget* tree = Tarn->Form()->NetTree;
    tree->clearSelection();
    tree->topLevelItem(row)->setSelected(true);
    bool watchdogClosed = false;
    QTimer watchdog; // repeating: a tick dropped during a wait comes again
    watchdog.setInterval(20000);
    // The watchdog starts only once the dialog is modal, so the 20 s count from the showing. If it
    // fires, the result becomes false even though the dialog did close.
    connect(&watchdog, &QTimer::timeout, [&] {
        watchdogClosed = true;
        information->reject();
    });
    WhenModal(information, [&] {
        watchdog.start();
        act();
    });
    Tarn->NetTreeDblClick();
    // The result is true only when the watchdog never fired and the dialog is no longer visible
    // after the double-click returned.
    return !watchdogClosed && !information->isVisible();
}

// Each log line is read as five words (time, station name, link, direction, event). Only received
// "command" lines for the named station are kept, and the rest of the line is the quoted text. For
// example, a logged "ATc=10\r\n" in quotes, with a literal backslash-r backslash-n, becomes
// ATc=10. Escaped quotes inside stay as they are, which is why expected ESSID commands contain
// backslashes.
std::vector<std::string> InformationDialogTest::CommandsSince(size_t mark,
                                                              const std::string& station) const {
    std::vector<std::string> commands;
    const auto lines = sim_->LogLines();
    // The loop starts at mark, so a mark beyond the log's end yields an empty list.
    for (size_t at = mark; at < lines.size(); ++at) {
        std::istringstream words(lines[at]);
        std::string seconds, name, link, direction, event;
        words >> seconds >> name >> link >> direction >> event;
        if (name != station || direction != "rx" || event != "command") continue;
        std::string text;
        std::getline(words >> std::ws, text);
        // Drop the quotes and the escaped line end.
        if (text.size() >= 2) text = text.substr(1, text.size() - 2);
        if (text.size() >= 4 && text.ends_with("\\r\\n")) text.resize(text.size() - 4);
        if (text != "+++") commands.push_back(text); // the serial line's mode switch
    }
    return commands;
}

// Each case writes only the first three bytes of the version field. FormShow then rebuilds the
// text from the in-memory record without asking the station again. The listed pairs fix the text
// the dialog derives from those bytes.
void InformationDialogTest::version_text_shown_for_each_version() {
    struct Case {
        std::array<char, 3> version; // the field's first three bytes
        const char* shown;
    };
    const Case cases[] = {
        {{'2', '.', '1'}, "2.0.0"},   {{'0', '.', '0'}, "0.0.0"},
        {{0x02, '.', 0x13}, "2.1.3"}, {{0x03, '.', char(0xA5)}, "3.10.5"},
        {{0, 0, 0}, "0.0.0"},         {{'1', '.', '5'}, "49.3.5"},
    };
    OpenStation(SerRow, [&] {
        // The serial station's own bytes 0x02 and 0x13, as queried.
        QCOMPARE(Info()->infoVersion->text(), QString("2.1.3"));
        for (const Case& c : cases) {
            // The whole field is zeroed first, so bytes past the third cannot carry over from the
            // previous case.
            std::memset(CurrentFirmwareInfo.version, 0, sizeof CurrentFirmwareInfo.version);
            std::memcpy(CurrentFirmwareInfo.version, c.version.data(), c.version.size());
            information->FormShow();
            QCOMPARE(Info()->infoVersion->text(), QString(c.shown));
        }
    });
    // The Ethernet station's setup version 0x03.0xA5 gives the same text as the matching case
    // above.
    OpenStation(EthRow, [] { QCOMPARE(Info()->infoVersion->text(), QString("3.10.5")); });
}

// An empty password disables the three station buttons while Change stays enabled. One typed key
// sets SessionPassword and enables them; a backspace that empties the field disables them again.
void InformationDialogTest::password_typed_and_deleted_switches_the_station_buttons() {
    OpenStation(SerRow, [] {
        Info()->Password->clear();
        QCOMPARE(StationButtonsNow(), (Buttons{false, false, false}));
        QVERIFY(Info()->ChPasswd->isEnabled());
        QTest::keyClick(Info()->Password, Qt::Key_A);
        QCOMPARE(SessionPassword, std::string("a"));
        QCOMPARE(StationButtonsNow(), (Buttons{true, true, true}));
        QTest::keyClick(Info()->Password, Qt::Key_Backspace);
        QCOMPARE(SessionPassword, std::string());
        QCOMPARE(StationButtonsNow(), (Buttons{false, false, false}));

        // Eleven keys are typed but ten are kept, so the field is limited to ten characters; it
        // also shows masked echo.
        QTest::keyClicks(Info()->Password, "abcdefghijk"); // one beyond the ten
        QCOMPARE(SessionPassword, std::string("abcdefghij"));
        QCOMPARE(Info()->Password->echoMode(), QLineEdit::Password);
        Info()->Password->clear();
    });
    // The password stays for the next station opened.
    SetPassword("admin");
    OpenStation(EthRow, [] {
        QCOMPARE(Info()->Password->text(), QString("admin"));
        QCOMPARE(StationButtonsNow(), (Buttons{true, true, true}));
    });
}

// A station reporting version 0.0 with no password typed: only Upgrade is enabled. The upgrade
// dialog opens without any session-open command, and no message box appears.
void InformationDialogTest::version_0_0_upgrades_without_a_password_session() {
    // The field is cleared first, because earlier cases leave "admin" in it.
    Info()->Password->clear();
    bool upgradeShown = false;
    size_t mark = 0;
    OpenStation(ZeroRow, [&] {
        QCOMPARE(Info()->infoVersion->text(), QString("0.0.0"));
        QCOMPARE(StationButtonsNow(), (Buttons{false, false, true}));
        // The mark is taken after opening, so the reads made on opening are not counted. The list
        // must still be non-empty, because the last command the station receives is the session
        // close.
        mark = LogMark();
        // Registered before the click, since the click runs the upgrade dialog modally and returns
        // only after it closes.
        WhenModal(UpgradeForm, [&] {
            upgradeShown = true;
            UpgradeForm->reject();
        });
        QTest::mouseClick(Info()->DoUpgrade, Qt::LeftButton);
        // After the upgrade dialog closes, all three buttons are enabled even though the field is
        // still empty.
        QCOMPARE(StationButtonsNow(), (Buttons{true, true, true}));
    });
    QVERIFY(upgradeShown);
    const auto commands = CommandsSince(mark, "zero");
    QVERIFY(std::none_of(commands.begin(), commands.end(),
                         [](const std::string& c) { return c.starts_with("AT#999=1"); }));
    QVERIFY(!commands.empty());
    QCOMPARE(commands.back(), std::string("AT#999=0"));
    QVERIFY(messages_->shown.empty());
}

// The channel list is built from the station's domain: Spain lists channels 10 and 11, so channel
// 11 sits at index 1. MKK lists only 14, and FCC lists channels 1 to 11, so channel 11 sits at
// index 10.
void InformationDialogTest::channel_list_and_network_type_follow_the_station() {
    OpenStation(SpainRow, [] {
        QCOMPARE(ChannelItems(), (QStringList{"CH10, 2457MHz", "CH11, 2462MHz"}));
        QCOMPARE(Info()->infoCH->currentIndex(), 1);
        // The station set up as type=AP shows as the third radio button.
        QVERIFY(Info()->NetworkType2->isChecked());
    });
    OpenStation(MkkRow, [] {
        QCOMPARE(ChannelItems(), QStringList{"CH14, 2484MHz"});
        QCOMPARE(Info()->infoCH->currentIndex(), 0);
        QVERIFY(Info()->NetworkType2->isChecked()); // a repeater shows as the last item
    });
    OpenStation(Fcc12Row, [] {
        // A channel outside the domain's list, as a station may report it.
        QCOMPARE(Info()->infoCH->currentIndex(), 10);
        // Changing the record in place and calling FormShow again rebuilds the box without any
        // station exchange.
        CurrentConfig.channel = 12;
        information->FormShow();
        QCOMPARE(ChannelItems().size(), 11);
        QCOMPARE(ChannelItems().front(), QString("CH 1, 2412MHz"));
        QCOMPARE(ChannelItems().back(), QString("CH11, 2462MHz"));
        // Channel 12 is not among the FCC items, so no item is selected and the box shows empty
        // text.
        QCOMPARE(Info()->infoCH->currentIndex(), -1);
        QCOMPARE(Info()->infoCH->currentText(), QString());
        QVERIFY(Info()->NetworkType2->isChecked()); // type 4, beyond the items
    });
    OpenStation(EthRow, [] { QVERIFY(Info()->NetworkType1->isChecked()); });
    // The mute station answers no AT commands, so its type is never read.
    OpenStation(MuteRow, [] {
        // No answer to the type query: no item.
        QVERIFY(!Info()->NetworkType0->isChecked());
        QVERIFY(!Info()->NetworkType1->isChecked());
        QVERIFY(!Info()->NetworkType2->isChecked());
    });
}

// Index 0 of Spain's list is CH10, and it is written as ATc=10 in the fourth command position,
// after session open, type and ESSID. The list row's channel column then shows 10.
void InformationDialogTest::modify_writes_the_first_channel_of_a_two_channel_domain() {
    SetPassword("admin");
    size_t mark = 0;
    OpenStation(SpainRow, [&] {
        Info()->infoCH->setCurrentIndex(0);
        mark = LogMark();
        QTest::mouseClick(Info()->Update, Qt::LeftButton);
    });
    const auto commands = CommandsSince(mark, "spain");
    // At least five commands are expected: session open, type, ESSID, channel and store, in the
    // order the next case checks in full.
    QVERIFY(commands.size() >= 5);
    QCOMPARE(commands[3], std::string("ATc=10"));
    QCOMPARE(RowTexts(SpainRow)[3], QString("10"));
    QCOMPARE(messages_->shown.size(), size_t{1});
    QCOMPARE(messages_->shown[0].text, std::string("Configure has been modify"));
}

// Modify on each link: the commands must come in a fixed order, the list row must be rebuilt in
// place with the new values, and the row must stay selected. Channel positions 4 and 8 are the
// fifth and ninth items, and they are written as ATc=5 and ATc=9.
void InformationDialogTest::modify_on_both_links_writes_in_order_and_rebuilds_the_row() {
    struct Case {
        Row row;
        const char* station;
        const char* essid;
        int channelPosition;
        const char* channelCommand;
        QStringList rowAfter;
        const char* oldEssid;
    };
    const Case cases[] = {
        {SerRow,
         "ser",
         "nineteen-characters",
         4,
         "ATc=5",
         {"01 02 01 06 03 03 ", "RS232", "Ad-Hoc", "5", "SerCo", "nineteen-characters", "ETSI"},
         "serlab"},
        {EthRow,
         "eth",
         "ethnew",
         8,
         "ATc=9",
         {"02 00 00 00 00 01 ", "Ethernet", "AP", "9", "EthCo", "ethnew", "FCC"},
         "ethlab"},
    };
    SetPassword("admin");
    for (const Case& c : cases) {
        messages_->shown.clear();
        size_t mark = 0;
        int32_t typeBefore = 0;
        OpenStation(c.row, [&] {
            (c.row == SerRow ? Info()->NetworkType1 : Info()->NetworkType2)->setChecked(true);
            // "nineteen-characters" is 19 characters long. It is accepted, while the 20-character
            // ESSID in a later case is refused.
            Info()->infoESSID->setText(c.essid);
            Info()->infoCH->setCurrentIndex(c.channelPosition);
            // The type is read before the click so the check after it can prove Modify left the
            // record unchanged.
            typeBefore = CurrentConfig.networkType;
            mark = LogMark();
            QTest::mouseClick(Info()->Update, Qt::LeftButton);
            QCOMPARE(StationButtonsNow(), (Buttons{true, true, true}));
            // The records keep what was read; only the list shows the new values.
            QCOMPARE(TextOf(CurrentConfig.essid), std::string(c.oldEssid));
            QCOMPARE(CurrentConfig.networkType, typeBefore);
            QVERIFY(information->isVisible());
        });
        const std::string type = c.row == SerRow ? "ATn2" : "ATn3";
        // The expected sequence is session open with the password, type, ESSID in escaped quotes
        // as logged, channel, and AT&w.
        const std::vector<std::string> expected = {"AT#999=1/admin", type,
                                                   "ATESSID=\\\"" + std::string(c.essid) + "\\\"",
                                                   c.channelCommand, "AT&w"};
        auto commands = CommandsSince(mark, c.station);
        QVERIFY2(commands.size() >= expected.size(), c.station);
        // Everything after the write, such as commands sent while waiting for the restart, is cut
        // off. Only the write itself is compared exactly.
        commands.resize(expected.size());
        QCOMPARE(commands, expected);
        // The address column shows spaced hex with a trailing space. The manufacturer and domain
        // columns keep the values read earlier, while the type, channel and ESSID columns show the
        // new ones.
        QCOMPARE(RowTexts(c.row), c.rowAfter);
        QVERIFY2(StaysSelectedAndCurrent(c.row), c.station);
        QCOMPARE(messages_->shown.size(), size_t{1});
        QVERIFY(messages_->shown[0] ==
                (ShownMessage{"Configure has been modify", "Configuration", MessageIcon::None}));
        // The station restarted: the change was awaited, and stored.
        QVERIFY(sim_->CountLines({" " + std::string(c.station) + " ", "restart after"}) >= 1);
    }
}

// With a wrong password only the session-open command reaches the station. A warning box appears,
// the row keeps its texts, and the buttons come back enabled.
void InformationDialogTest::modify_with_a_wrong_password_enables_the_buttons_again() {
    SetPassword("wrong");
    size_t mark = 0;
    const QStringList rowBefore = RowTexts(EthRow);
    OpenStation(EthRow, [&] {
        mark = LogMark();
        QTest::mouseClick(Info()->Update, Qt::LeftButton);
        QCOMPARE(StationButtonsNow(), (Buttons{true, true, true}));
    });
    QCOMPARE(CommandsSince(mark, "eth"), std::vector<std::string>{"AT#999=1/wrong"});
    QCOMPARE(messages_->shown.size(), size_t{1});
    QVERIFY(messages_->shown[0] ==
            (ShownMessage{"Error Password", "Open Session", MessageIcon::Warning}));
    QCOMPARE(RowTexts(EthRow), rowBefore);
}

// A 20-character ESSID and a channel typed into the box are both refused before any session opens.
// The ESSID field keeps the refused text.
void InformationDialogTest::
    modify_refuses_an_overlong_essid_and_a_typed_channel_before_any_session() {
    SetPassword("admin");
    size_t mark = 0;
    OpenStation(EthRow, [&] {
        mark = LogMark();
        Info()->infoESSID->setText("twenty-characters-xx");
        QTest::mouseClick(Info()->Update, Qt::LeftButton);
        QCOMPARE(StationButtonsNow(), (Buttons{true, true, true}));
        QCOMPARE(Info()->infoESSID->text(), QString("twenty-characters-xx"));

        Info()->infoESSID->setText("ok");
        // The edit text "7" matches none of the items, so the choice counts as typed and is
        // refused.
        Info()->infoCH->setEditText("7");
        QTest::mouseClick(Info()->Update, Qt::LeftButton);
        QCOMPARE(StationButtonsNow(), (Buttons{true, true, true}));
    });
    OpenStation(Fcc12Row, [&] {
        // Channel 12 lies outside the FCC list, so nothing is selected and Modify must refuse it,
        // the third warning counted below.
        CurrentConfig.channel = 12; // not in the list
        information->FormShow();
        QTest::mouseClick(Info()->Update, Qt::LeftButton);
    });
    // One mark covers both openings, since the log is shared. The fcc12 opening's own reads may
    // appear, so only the absence of a session open is checked there.
    QVERIFY(CommandsSince(mark, "eth").empty());
    for (const auto& command : CommandsSince(mark, "fcc12"))
        QVERIFY2(!command.starts_with("AT#999=1"), command.c_str());
    QCOMPARE(messages_->shown.size(), size_t{3});
    for (const ShownMessage& shown : messages_->shown) {
        QCOMPARE(shown.title, std::string("Configuration"));
        QVERIFY(shown.icon == MessageIcon::Warning);
    }
}

// The slow station's setup includes fault=slow-restart. Modify waits for it to come back and then
// shows a failure box with an empty title. The row is left as it was.
void InformationDialogTest::modify_reports_a_station_that_does_not_come_back() {
    SetPassword("admin");
    const QStringList rowBefore = RowTexts(SlowRow);
    OpenStation(SlowRow, [] {
        Info()->infoESSID->setText("never");
        QTest::mouseClick(Info()->Update, Qt::LeftButton);
        QCOMPARE(StationButtonsNow(), (Buttons{true, true, true}));
    });
    QCOMPARE(messages_->shown.size(), size_t{1});
    QVERIFY(messages_->shown[0] ==
            (ShownMessage{"Configure modifies Fail", "", MessageIcon::None}));
    QCOMPARE(RowTexts(SlowRow), rowBefore);
}

// The include station with three addresses reads as allowed, the exclude station with two reads as
// denied, and the mute station gives no status at all.
void InformationDialogTest::access_status_for_include_exclude_and_a_silent_station() {
    const std::pair<Row, QString> cases[] = {
        {SerRow, "Current Status : 3 computers allowed"},
        {EthRow, "Current Status : 2 computers denied"},
        {MuteRow, "No information"},
    };
    for (const auto& [row, status] : cases)
        OpenStation(row, [&] { QCOMPARE(Info()->AccessStatus->text(), status); });
}

// Cancelling the password dialog still sends exactly one command, the session close, and no
// session open before it.
void InformationDialogTest::change_closes_the_session_even_after_cancel() {
    size_t mark = 0;
    bool passwordShown = false;
    OpenStation(EthRow, [&] {
        mark = LogMark();
        WhenModal(PasswdBox, [&] {
            passwordShown = true;
            PasswdBox->reject();
        });
        QTest::mouseClick(Info()->ChPasswd, Qt::LeftButton);
    });
    QVERIFY(passwordShown);
    QCOMPARE(CommandsSince(mark, "eth"), std::vector<std::string>{"AT#999=0"});
    QVERIFY(messages_->shown.empty());
}

// A wrong password at Upgrade never shows the upgrade dialog; it switches all three buttons off
// and shows one warning. Any key typed into the password field then turns them back on.
void InformationDialogTest::
    upgrade_with_a_wrong_password_leaves_the_buttons_off_until_the_password_changes() {
    SetPassword("wrong");
    bool upgradeShown = false;
    OpenStation(EthRow, [&] {
        WhenModal(UpgradeForm, [&] {
            upgradeShown = true;
            UpgradeForm->reject();
        });
        QTest::mouseClick(Info()->DoUpgrade, Qt::LeftButton);
        QCOMPARE(StationButtonsNow(), (Buttons{false, false, false}));
        QTest::keyClick(Info()->Password, Qt::Key_X);
        // The key is appended to the field's text, so SessionPassword follows it.
        QVERIFY(!SessionPassword.empty());
        QCOMPARE(StationButtonsNow(), (Buttons{true, true, true}));
    });
    QVERIFY(!upgradeShown);
    QCOMPARE(messages_->shown.size(), size_t{1});
    QVERIFY(messages_->shown[0] ==
            (ShownMessage{"Error Password", "Open Session", MessageIcon::Warning}));
}

// Upgrade ends by re-reading the station. The channel is set to 99 while the upgrade dialog is
// showing, and the row must instead show the channel the station reports.
void InformationDialogTest::upgrade_rereads_the_station_refreshes_the_row_and_closes_the_session() {
    SetPassword("admin");
    size_t mark = 0;
    OpenStation(EthRow, [&] {
        mark = LogMark();
        WhenModal(UpgradeForm, [] {
            // The records are cleared and read again, not kept.
            CurrentConfig.channel = 99;
            UpgradeForm->reject();
        });
        QTest::mouseClick(Info()->DoUpgrade, Qt::LeftButton);
        QCOMPARE(StationButtonsNow(), (Buttons{true, true, true}));
        QCOMPARE(CurrentConfig.stationAddress, Stations[EthRow].address);
        QCOMPARE(Info()->infoVersion->text(), QString("3.10.5"));
        QCOMPARE(Info()->infoMACID->text(), QString("02-00-00-00-00-01"));
    });
    // On Ethernet the whole sequence is exact: session open, the reads, then session close.
    const std::vector<std::string> expected = {"AT#999=1/admin", "ATn",  "ATi",  "ATESSID", "AT#c",
                                               "ATdomain",       "ATsn", "ATsa", "AT#999=0"};
    QCOMPARE(CommandsSince(mark, "eth"), expected);
    QVERIFY(messages_->shown.empty());
    // The row shows the re-read configuration (the station kept its earlier change).
    const QStringList row = RowTexts(EthRow);
    QCOMPARE(row[0], QString("02 00 00 00 00 01 "));
    QCOMPARE(row[1], QString("Ethernet"));
    QCOMPARE(row[3], QString::number(CurrentConfig.channel));
    QVERIFY(row[3] != "99");
    QCOMPARE(row[4], QString("EthCo"));
    QCOMPARE(row[6], QString("FCC"));
    QVERIFY(StaysSelectedAndCurrent(EthRow));

    // Over the serial line the same, the identity asked in data mode and back.
    messages_->shown.clear();
    OpenStation(SerRow, [&] {
        mark = LogMark();
        WhenModal(UpgradeForm, [] { UpgradeForm->reject(); });
        QTest::mouseClick(Info()->DoUpgrade, Qt::LeftButton);
        QCOMPARE(StationButtonsNow(), (Buttons{true, true, true}));
        QCOMPARE(Info()->infoVersion->text(), QString("2.1.3"));
    });
    // On the serial line only the ends of the sequence and the domain read are fixed. The
    // data-mode switch there can add other commands in between.
    const auto serial = CommandsSince(mark, "ser");
    QVERIFY(serial.size() >= 4);
    QCOMPARE(serial.front(), std::string("AT#999=1/admin"));
    QVERIFY(std::find(serial.begin(), serial.end(), "ATdomain") != serial.end());
    QCOMPARE(serial.back(), std::string("AT#999=0"));
    QVERIFY(messages_->shown.empty());
    QCOMPARE(RowTexts(SerRow)[0], QString("01 02 01 06 03 03 "));
    QCOMPARE(RowTexts(SerRow)[1], QString("RS232"));
    QCOMPARE(RowTexts(SerRow)[4], QString("SerCo"));
}

// The access editor runs between session open and session close, and afterwards the status label
// shows the station's status again.
void InformationDialogTest::edit_runs_the_access_editor_inside_a_session() {
    SetPassword("admin");
    size_t mark = 0;
    bool editorShown = false;
    OpenStation(EthRow, [&] {
        mark = LogMark();
        WhenModal(NetManager, [&] {
            editorShown = true;
            NetManager->reject();
        });
        QTest::mouseClick(Info()->AccessEdit, Qt::LeftButton);
        QCOMPARE(Info()->AccessStatus->text(), QString("Current Status : 2 computers denied"));
    });
    QVERIFY(editorShown);
    // The session first, then the editor's own reading of the station, then the
    // status query again and the session closed.
    const auto commands = CommandsSince(mark, "eth");
    QVERIFY(commands.size() > 4);
    QCOMPARE(commands.front(), std::string("AT#999=1/admin"));
    // The search stops at end-3, so finding it means ATs was sent after the session open and
    // before the last three commands. A miss returns end-3.
    QVERIFY(std::find(commands.begin() + 1, commands.end() - 3, "ATs") != commands.end() - 3);
    const std::vector<std::string> tail(commands.end() - 3, commands.end());
    const std::vector<std::string> expectedTail = {"ATsn", "ATsa", "AT#999=0"};
    QCOMPARE(tail, expectedTail);
}

// Centring uses integer division. For example, a main window at x 40 and 800 wide with a 400-wide
// dialog gives x = 40 + 200 = 240.
void InformationDialogTest::dialog_is_centred_over_the_main_window_and_keyboard_usable() {
    OpenStation(SerRow, [] {
        const QRect main = Tarn->frameGeometry();
        const QRect own = information->frameGeometry();
        QCOMPARE(own.x(), main.x() + (main.width() - own.width()) / 2);
        QCOMPARE(own.y(), main.y() + (main.height() - own.height()) / 2);
    });
    // These checks run after the dialog has closed, since the form's widgets persist.
    Ui::Tinformation* form = Info();
    QCOMPARE(information->windowTitle(), QString("Information"));
    const std::pair<QLabel*, QWidget*> buddies[] = {
        {form->PasswordLabel, form->Password},
        {form->EssidLabel, form->infoESSID},
        {form->ChannelLabel, form->infoCH},
    };
    for (const auto& [label, field] : buddies) {
        QCOMPARE(label->buddy(), field);
        // Each field's accessible name equals its buddy label's text.
        QCOMPARE(field->accessibleName(), label->text());
    }
    const std::pair<QWidget*, const char*> captions[] = {
        {form->ChPasswd, "Change"},
        {form->Update, "Modify"},
        {form->AccessEdit, "Edit"},
        {form->DoUpgrade, "Upgrade"},
        {form->NetworkType, "Network Type"},
        {form->ConfigurationGroup, "Configuration"},
        {form->AccessControlGroup, "Access Control"},
        {form->FirmwareGroup, "Firmware Information"},
    };
    for (const auto& [widget, caption] : captions)
        QCOMPARE(widget->accessibleName(), QString(caption));
    // Tab goes down the form: the fields come in this order in the focus chain.
    const QWidget* order[] = {
        form->Password,  form->ChPasswd, form->NetworkType0, form->NetworkType1, form->NetworkType2,
        form->infoESSID, form->infoCH,   form->Update,       form->AccessEdit,   form->DoUpgrade};
    std::vector<const QWidget*> chain;
    QWidget* at = form->Password;
    do {
        if (std::find(std::begin(order), std::end(order), at) != std::end(order))
            chain.push_back(at);
        at = at->nextInFocusChain();
    } while (at != form->Password);
    QCOMPARE(chain, std::vector<const QWidget*>(std::begin(order), std::end(order)));
    // Tab reaches every field; in the radio group Qt lets Tab stop at the
    // checked button alone (arrows move between them), so one of the three.
    const QWidget* radios[] = {form->NetworkType0, form->NetworkType1, form->NetworkType2};
    for (const QWidget* field : order) {
        if (std::find(std::begin(radios), std::end(radios), field) == std::end(radios))
            QVERIFY2(field->focusPolicy() & Qt::TabFocus, qPrintable(field->objectName()));
    }
    QVERIFY(std::any_of(std::begin(radios), std::end(radios),
                        [](const QWidget* radio) { return radio->focusPolicy() & Qt::TabFocus; }));
}

// A close request, made with the close box or Escape, arrives while an exchange is waiting. The
// dialog must finish the exchange and then close by itself.
void InformationDialogTest::close_requested_during_a_wait_closes_the_dialog_after_it() {
    using test::CloseDuringWait;
    using test::CloseRequest;
    // On the serial line, whose exchanges wait long enough for a request.
    SetPassword("admin");
    struct Case {
        const char* name;
        CloseRequest request;
        QPushButton* button;
        // The last command of the exchange the request was made in.
        const char* lastCommand;
    };
    const Case cases[] = {
        // Made at the session's opening; the reboot wait shows in between.
        {"Modify", CloseRequest::CloseBox, Info()->Update, "AT&w"},
        // Made while the station is read again after the upgrade dialog.
        {"Upgrade", CloseRequest::CloseBox, Info()->DoUpgrade, "AT#999=0"},
        // Made at the session's opening; the access editor shows in between.
        {"Edit", CloseRequest::Escape, Info()->AccessEdit, "AT#999=0"},
    };
    for (const Case& c : cases) {
        messages_->shown.clear();
        bool otherDialogShown = false;
        const size_t mark = LogMark();
        // Both inner dialogs are registered in every case, and whichever shows is rejected. The
        // other stays pending until it is dropped below.
        for (QDialog* inner : std::initializer_list<QDialog*>{UpgradeForm, NetManager})
            WhenModal(inner, [&otherDialogShown, inner] {
                otherDialogShown = true;
                inner->reject();
            });
        const bool upgrade = c.button == Info()->DoUpgrade;
        // The condition holds the Upgrade request back until the upgrade dialog has shown, so the
        // request lands in the re-read that follows it.
        CloseDuringWait request(information, c.request,
                                [&] { return !upgrade || otherDialogShown; });
        const bool closedByItself =
            OpenStationLeftToClose(SerRow, [&] { QTest::mouseClick(c.button, Qt::LeftButton); });
        // Dropped at once, because the unused timer's closure holds a reference to this
        // iteration's otherDialogShown.
        DropPendingModalActions();
        QVERIFY2(request.Made(), c.name);
        QVERIFY2(closedByItself, c.name);
        const auto commands = CommandsSince(mark, "ser");
        QVERIFY2(std::find(commands.begin(), commands.end(), c.lastCommand) != commands.end(),
                 c.name);
        // Modify ran to its end and told the user; the others' dialogs showed.
        if (c.button == Info()->Update)
            QVERIFY(messages_->shown.size() == 1 &&
                    messages_->shown[0].text == "Configure has been modify");
        else
            QVERIFY2(otherDialogShown, c.name);
    }
}

namespace {

// What a screen reader reads as the widget's name.
QString AccessibleName(QWidget* widget) {
    // The name comes through Qt's accessibility interface, and is empty when the widget has none.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

// Whether a screen reader presents `caption` as the label of `widget`.
bool LabelledBy(QWidget* widget, QWidget* caption) {
    // Walks the widget's Label relations looking for the caption's object.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    if (!accessible) return false;
    for (const auto& [other, relation] : accessible->relations(QAccessible::Label))
        if (other->object() == caption) return true;
    return false;
}

} // namespace

// Each value label must be non-empty, must be read by its own text, and must be labelled by its
// caption. AccessStatus has no caption, so the null entry skips that check.
void InformationDialogTest::value_labels_are_read_as_their_values_and_labelled_by_their_captions() {
    Ui::Tinformation* form = Info();
    const std::pair<QLabel*, QLabel*> values[] = {
        {form->infoMACID, form->MacAddressLabel}, {form->infoManufactor, form->ManufactorLabel},
        {form->infoProduct, form->ProductLabel},  {form->infoModel, form->ModelLabel},
        {form->infoVersion, form->VersionLabel},  {form->AccessStatus, nullptr},
    };
    const auto check = [&] {
        for (const auto& [value, caption] : values) {
            QVERIFY2(!value->text().isEmpty(), qPrintable(value->objectName()));
            QCOMPARE(AccessibleName(value), value->text());
            if (caption) QVERIFY2(LabelledBy(value, caption), qPrintable(value->objectName()));
        }
    };
    OpenStation(SerRow, [&] {
        check();
        QCOMPARE(AccessibleName(form->infoManufactor), QString("SerCo"));
        // Other values shown: the names follow them.
        std::strcpy(CurrentFirmwareInfo.manufacturer, "Other Maker");
        CurrentFirmwareInfo.version[0] = 0x04;
        information->FormShow();
        check();
        QCOMPARE(AccessibleName(form->infoManufactor), QString("Other Maker"));
    });
    OpenStation(EthRow, check);
    // After the dialog has closed, the status label still holds the Ethernet station's status.
    QCOMPARE(AccessibleName(form->AccessStatus), QString("Current Status : 2 computers denied"));
}

// A station's texts with markup, an escape sequence and bytes that are no
// UTF-8: each label shows every character it was given, as text.
void InformationDialogTest::station_texts_that_look_like_markup_are_shown_as_they_are() {
    Ui::Tinformation* form = Info();
    const std::pair<QLabel*, const char*> values[] = {
        {form->infoManufactor, "<b>Evil</b>\x1b]2;t\x07"},
        {form->infoProduct, "<a href=x>l</a>\xff"},
        {form->infoModel, "<i>M</i>&amp;\x9b"},
    };
    OpenStation(SerRow, [&] {
        std::strcpy(CurrentFirmwareInfo.manufacturer, values[0].second);
        std::strcpy(CurrentFirmwareInfo.product, values[1].second);
        std::strcpy(CurrentFirmwareInfo.model, values[2].second);
        information->FormShow();
        for (const auto& [label, bytes] : values) {
            // fromLatin1 turns each byte into one character, so every byte given must reappear as
            // one character on the label.
            const QString text = QString::fromLatin1(bytes);
            QCOMPARE(label->text(), text);
            QCOMPARE(label->textFormat(), Qt::PlainText);
            // Shown as markup, the tags would take no room and "&amp;" would be one character.
            QVERIFY2(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(text),
                     qPrintable(label->objectName()));
        }
    });
}

// Modify, the access-control editor's OK and the password dialog, with the
// site's recorder (a test's own, at a socket the test names): each is in the
// history as "written by kestrel COMMAND (PERSON)", built from what it wrote
// over the station's last record, and the station hears only the write.
void InformationDialogTest::
    window_writes_are_recorded_as_the_desktop_users_and_ask_the_station_nothing_more() {
    namespace fs = std::filesystem;
    // mkdtemp replaces the six X characters in place and returns null on failure.
    char pattern[] = "/tmp/kestrel-window-history-XXXXXX";
    QVERIFY(::mkdtemp(pattern));
    const std::string root = pattern, folder = root + "/history", socket = root + "/recorder.sock";
    const std::string eth = MacText(Stations[EthRow].address);
    const std::string spain = MacText(Stations[SpainRow].address);
    {
        std::string why;
        auto seeded = history::History::Open(folder, why);
        QVERIFY2(seeded, why.c_str());
        // The station's last record. Later states keep its firmware_version, and the empty access
        // list shows that a list of two can only come from what the editor wrote.
        const nlohmann::json last = {
            {"type", "ad-hoc"},
            {"essid", "ethlab"},
            {"channel", 3},
            {"access", {{"mode", "exclude"}, {"list", nlohmann::json::array()}}},
            {"model", "WL"},
            {"firmware_version", "3.10.5"}};
        int commits = 0;
        QVERIFY(seeded->Record({{eth, last}, {spain, last}},
                               {history::Learnt::Read, "metrics", "kestrel-metrics"}, commits,
                               why));
    }
    QProcess recorder;
    recorder.start(KESTREL_HISTORY_RECORDER, {"--history", QString::fromStdString(folder),
                                              "--listen", QString::fromStdString(socket)});
    QVERIFY(recorder.waitForStarted());
    // Waits at most 100 × 20 ms, two seconds, for the recorder's socket file to appear.
    for (int i = 0; i < 100 && !fs::exists(socket); ++i)
        QTest::qWait(20);
    ::setenv("KESTREL_HISTORY_SOCKET", socket.c_str(), 1);
    ::unsetenv("KESTREL_HISTORY");
    ::unsetenv("SUDO_USER");
    // The guard runs on every exit, including a failed check's early return. It unsets the
    // variable, stops the recorder and removes the temporary folder.
    const auto cleanUp = qScopeGuard([&] {
        ::unsetenv("KESTREL_HISTORY_SOCKET");
        recorder.kill();
        recorder.waitForFinished();
        fs::remove_all(root);
    });
    // Returns the newest change for the station, taken from the front of the list. If the history
    // cannot be opened, it returns an empty Change.
    const auto last = [&](const std::string& station) {
        std::string why;
        const auto kept = history::History::OpenToRead(folder, why);
        return kept ? kept->Changes(station).front() : history::Change{};
    };

    SetPassword("admin");
    size_t mark = 0;
    OpenStation(EthRow, [&] {
        Info()->NetworkType2->setChecked(true);
        Info()->infoESSID->setText("winlab");
        Info()->infoCH->setCurrentIndex(5);
        mark = LogMark();
        QTest::mouseClick(Info()->Update, Qt::LeftButton);
    });
    // Index 5 is the sixth channel, so it is written as ATc=6.
    const std::vector<std::string> modify = {"AT#999=1/admin", "ATn3", "ATESSID=\\\"winlab\\\"",
                                             "ATc=6", "AT&w"};
    // The write, its restart and the wait for it: nothing asked for the record.
    auto commands = CommandsSince(mark, "eth");
    QVERIFY(commands.size() >= modify.size());
    // After the write, only ATz and AT lines may follow. No read is made to build the history
    // record.
    QVERIFY(std::all_of(commands.begin() + static_cast<long>(modify.size()), commands.end(),
                        [](const std::string& c) { return c == "ATz" || c == "AT"; }));
    commands.resize(modify.size());
    QCOMPARE(commands, modify);
    history::Change change = last(eth);
    QCOMPARE(change.kind, history::ChangeKind::Written);
    QCOMPARE(change.frontEnd + " " + change.command + " (" + change.user + ")",
             std::string("kestrel Modify (root)"));
    std::string why;
    // The state combines the written fields with the seeded record, so firmware_version is still
    // the seeded value.
    auto state = history::History::OpenToRead(folder, why)->StateNow(eth).value();
    QVERIFY(state["essid"] == "winlab");
    QVERIFY(state["channel"] == 6);
    QVERIFY(state["type"] == "ap");
    QVERIFY(state["firmware_version"] == "3.10.5");

    OpenStation(EthRow, [&] {
        WhenModal(NetManager, [&] {
            // Include mode is chosen and OK pressed inside the editor. The two addresses the
            // station already holds become the recorded list.
            NetManager->Form()->IncludeMode->setChecked(true);
            QTest::mouseClick(NetManager->Form()->NetOK, Qt::LeftButton);
        });
        QTest::mouseClick(Info()->AccessEdit, Qt::LeftButton);
    });
    change = last(eth);
    QCOMPARE(change.frontEnd + " " + change.command + " (" + change.user + ")",
             std::string("kestrel access-control (root)"));
    state = history::History::OpenToRead(folder, why)->StateNow(eth).value();
    QVERIFY(state["access"]["mode"] == "include");
    QVERIFY(state["access"]["list"].size() == 2);

    OpenStation(SpainRow, [&] {
        WhenModal(PasswdBox, [&] {
            // Spain's password is changed from admin to admin2. The change is recorded as an event
            // with no fields.
            PasswdBox->Form()->OldPasswd->setText("admin");
            PasswdBox->Form()->NewPasswd->setText("admin2");
            QTest::mouseClick(PasswdBox->Form()->PasswdOK, Qt::LeftButton);
        });
        QTest::mouseClick(Info()->ChPasswd, Qt::LeftButton);
    });
    change = last(spain);
    QCOMPARE(change.frontEnd + " " + change.command + " (" + change.user + ")",
             std::string("kestrel password (root)"));
    QCOMPARE(change.event, std::string("password changed"));
    QVERIFY(change.fields.empty());
    // None of the recorded changes is of the Outside kind, so every write these dialogs made was
    // recorded as theirs.
    for (const history::Change& each : history::History::OpenToRead(folder, why)->Changes())
        QVERIFY(each.kind != history::ChangeKind::Outside);
}

// Builds the application and runs this test object through RunFormTest.
int main(int argc, char** argv) {
    return kestrel::test::RunFormTest<InformationDialogTest>(argc, argv);
}

#include "InformationDialogTest.moc"
