// The access control editor and the password dialog as the user drives them,
// offscreen, against kestrel-sim's stations on the serial line and on a veth:
// what the station receives, in which order, what the list shows and what
// the user is told. The station's session is opened by the test, as the
// information dialog opens it before showing either dialog.
#include "platform/MessageBox.h"
#include "platform/RebootWait.h"
#include "station/AccessControl.h"
#include "station/Protocol.h"
#include "station/StationTable.h"
#include "tests/station/StationRig.h"
#include "tests/support/FormTestMain.h"
#include "ui/Infobox.h"
#include "ui/Passwd.h"
#include "ui/Web.h"
#include "ui_Passwd.h"
#include "ui_Web.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <memory>

using namespace kestrel;
using namespace kestrel::test;

namespace {

// The simulated station's MAC address on the veth, the same one as "mac=02-00-00-00-00-01" in
// Station::Ethernet.
constexpr MacAddress EthernetStation{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// The AT lines the station received, escaped as the log writes them.
std::vector<std::string> Commands(const std::vector<std::string>& log) {
    // Takes the text between the quote after the mark and the line's last quote. A line ending in
    // rx command "ATsa\r\n" gives ATsa\r\n with the backslashes as literal characters, which is
    // why expected commands are written "ATsa\\r\\n".
    std::vector<std::string> commands;
    const std::string mark = " rx command \"";
    for (const auto& line : log) {
        const size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        const size_t start = at + mark.size();
        commands.push_back(line.substr(start, line.rfind('"') - start));
    }
    return commands;
}

// One station, on the serial line or on a veth, current and in a session.
class Station {
  public:
    // The rig is built only when the simulated station came up. Without it, Ready() is false and
    // REQUIRE_STATION fails.
    static std::unique_ptr<Station> Serial(const std::string& setup) {
        auto station = std::unique_ptr<Station>(new Station);
        station->serial_ = std::make_unique<SimSerialStation>("name=st,link=serial," + setup);
        if (station->serial_->Ready()) station->rig_ = std::make_unique<SerialRig>();
        return station;
    }
    // The Ethernet rig runs the simulated station with the given setup and answers as
    // EthernetStation. Ready() reads its Failure() text.
    static std::unique_ptr<Station> Ethernet(const std::string& setup) {
        auto station = std::unique_ptr<Station>(new Station);
        station->ethernet_ = std::make_unique<EthernetRig>(
            std::vector<std::string>{"name=st,mac=02-00-00-00-00-01," + setup}, EthernetStation);
        // As the configuration read that opened the station leaves it.
        StationTable.ReplyTimeout = 1000;
        return station;
    }
    // The rig on the line is released before the station that serves it. ResetStationTable then
    // leaves the global table empty for the next test.
    ~Station() {
        rig_.reset();
        serial_.reset();
        ethernet_.reset();
        ResetStationTable();
    }

    bool Ready() const {
        return serial_ ? serial_->Ready() && rig_ && rig_->Connected()
                       : ethernet_ && ethernet_->Failure().empty();
    }
    // The global SessionPassword is set before OpenSession, the way the information dialog sets it
    // before opening a station.
    bool OpenSessionWith(const std::string& password) {
        SessionPassword = password;
        return OpenSession();
    }
    SimProcess& Sim() { return serial_ ? serial_->Sim() : ethernet_->Sim(); }
    std::vector<std::string> Received() { return Commands(Sim().LogLines()); }
    // Commands received after the first `skip`.
    std::vector<std::string> ReceivedAfter(size_t skip) {
        // skip is clamped to the size, so skipping past the end gives an empty list and not an
        // iterator past end(): with 3 commands and skip 5, nothing is returned.
        auto all = Received();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(skip, all.size())),
                                        all.end());
    }

  private:
    Station() = default;
    std::unique_ptr<SimSerialStation> serial_;
    std::unique_ptr<SerialRig> rig_;
    std::unique_ptr<EthernetRig> ethernet_;
};

// The first column of each top-level row, top to bottom.
QStringList Rows(const TNetManager& dialog) {
    QStringList rows;
    QTreeWidget* view = dialog.Form()->FilterView;
    for (int row = 0; row < view->topLevelItemCount(); ++row)
        rows << view->topLevelItem(row)->text(0);
    return rows;
}

// The first count entries of the global AccessTable, for comparing the table with the list shown.
QStringList TableEntries() {
    QStringList entries;
    for (int index = 0; index < AccessTable.count; ++index)
        entries << QString::fromStdString(AccessTable.Entry(index));
    return entries;
}

// The text is typed key by key after clearing, so the combo reacts as to a user's typing, such as
// turning lowercase to uppercase.
void TypeAddress(TNetManager& dialog, const QString& text) {
    QLineEdit* edit = dialog.Form()->SelectNode->lineEdit();
    edit->clear();
    QTest::keyClicks(edit, text);
}

// Mouse clicks on an item view land on its viewport; the row's centre selects that row.
void ClickRow(TNetManager& dialog, int row) {
    QTreeWidget* view = dialog.Form()->FilterView;
    const QRect place = view->visualItemRect(view->topLevelItem(row));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, place.center());
}

// Acts in the modal dialog once its modal loop runs.
void WhenModal(QWidget* dialog, std::function<void()> act) {
    // exec() blocks, so a timer parented to the dialog checks every 20 ms whether the dialog is
    // the active modal widget. It stops and deletes itself before act runs, so act runs exactly
    // once and only inside the modal loop.
    auto* poll = new QTimer(dialog);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [=] {
        if (QApplication::activeModalWidget() != dialog) return;
        poll->stop();
        poll->deleteLater();
        act();
    });
    poll->start();
}

// Clicks a button of the modal dialog once its modal loop runs.
void ClickWhenModal(QWidget* dialog, QAbstractButton* button) {
    WhenModal(dialog, [button] { QTest::mouseClick(button, Qt::LeftButton); });
}

// Builds "acl=" with count entries of "0200000001" plus the index as two hex digits, joined by
// '+'. Acl(2) is "acl=020000000100+020000000101", and index 49 ends in "31". The buffer of 13
// holds twelve characters and the terminator.
std::string Acl(int count) {
    std::string acl = "acl=";
    for (int n = 0; n < count; ++n) {
        char entry[13];
        std::snprintf(entry, sizeof entry, "0200000001%02X", n);
        acl += (n ? "+" : "") + std::string(entry);
    }
    return acl;
}

// Without a private network namespace the test is skipped. Otherwise the station must be ready and
// take "admin". QSKIP and QVERIFY return from the calling function, so the macro is used in the
// test slot itself.
#define REQUIRE_STATION(station)                                                                   \
    do {                                                                                           \
        if (!InPrivateNetNamespace()) QSKIP("needs a private network namespace (root)");           \
        QVERIFY((station)->Ready());                                                               \
        QVERIFY((station)->OpenSessionWith("admin"));                                              \
    } while (0)

} // namespace

// Drives the access control editor (TNetManager) and the password dialog (TPasswdBox) against
// simulated stations. It checks the commands each station received, the rows listed, the global
// AccessTable and the messages recorded by RecordingMessageBox.
class StationDialogsTest : public QObject {
    Q_OBJECT
  private slots:
    // The global access table and selection are reset, so no entry or row index carries over from
    // an earlier test.
    void init() {
        AccessTable = TAccessTable{};
        SelectedEntry = -1;
        messages_ = std::make_unique<RecordingMessageBox>();
    }
    void cleanup() { messages_.reset(); }

    void captions_keyboard_order_and_accessible_names();
    void both_dialogs_centre_over_the_information_dialog();
    void access_list_of_two_is_listed_in_order_and_the_include_mode_echoed_first();
    void empty_list_and_exclude_mode_and_no_echo_when_the_mode_stays();
    void duplicates_are_refused_on_the_first_twelve_characters_and_nothing_is_sent();
    void added_address_goes_to_the_station_and_the_list();
    void delete_without_a_selected_row_says_no_select();
    void deleting_the_middle_of_three_rows_keeps_the_other_two_in_order();
    void ok_stores_and_restarts_cancel_restarts_without_storing();
    void escape_and_close_box_restart_the_station_once_a_change_was_sent();
    void unanswered_add_and_store_are_reported_and_the_station_not_restarted();
    void list_longer_than_the_table_is_cut_at_fifty_and_the_user_told_once();
    void over_ethernet_only_the_entries_received_are_listed();
    void combo_offers_every_listed_station_but_the_one_edited();
    void address_with_a_line_break_never_reaches_the_station();

    void password_change_proves_the_old_password_then_sends_both();
    void empty_new_password_is_sent_as_an_empty_field();
    void wrong_old_password_keeps_the_dialog_open_and_sends_no_password_command();
    void cancel_sends_nothing();
    void overlong_or_broken_passwords_are_refused_before_anything_is_sent();
    void password_change_over_ethernet();

  private:
    void CheckTwoEntriesAndIncludeEcho(Station& station);
    std::unique_ptr<RecordingMessageBox> messages_;
};

namespace {

// The widgets that Tab visits from the first one, in order, until it comes back.
QList<QWidget*> TabChain(QWidget* first) {
    // Follows nextInFocusChain from first and stops on null or on a widget already taken. Widgets
    // with a focus proxy are left out, since the proxy takes the focus.
    QList<QWidget*> chain;
    for (QWidget* at = first; at && !chain.contains(at); at = at->nextInFocusChain())
        if (at->focusPolicy() & Qt::TabFocus && at->isVisibleTo(first->window()) &&
            !at->focusProxy())
            chain << at;
    return chain;
}

} // namespace

void StationDialogsTest::captions_keyboard_order_and_accessible_names() {
    TNetManager editor;
    Ui::TNetManager* web = editor.Form();
    QCOMPARE(editor.windowTitle(), QString("Access Control"));
    QCOMPARE(web->IncludeMode->text(), QString("Include follwing computers"));
    QCOMPARE(web->ExcludeMode->text(), QString("Exclude follwing computers"));
    QVERIFY(web->IncludeMode->font().italic());
    QCOMPARE(web->FilterView->headerItem()->text(0), QString("Mac Address"));
    QCOMPARE(web->FilterView->columnWidth(0), 150);
    QCOMPARE(web->FilterLabel->buddy(), web->FilterView);
    QCOMPARE(web->SelectLabel->buddy(), web->SelectNode);
    // Every button's accessible name must equal its caption.
    for (QAbstractButton* button :
         std::initializer_list<QAbstractButton*>{web->IncludeMode, web->ExcludeMode, web->NetOK,
                                                 web->NetCancel, web->AddNode, web->DelNode})
        QCOMPARE(button->accessibleName(), button->text());
    QCOMPARE(web->FilterView->accessibleName(), QString("Mac Address"));
    // Only the relative order is asserted, so other widgets may sit between these in the chain.
    const QList<QWidget*> webOrder = TabChain(web->IncludeMode);
    QVERIFY(webOrder.indexOf(web->NetOK) < webOrder.indexOf(web->FilterView));
    QVERIFY(webOrder.indexOf(web->FilterView) < webOrder.indexOf(web->SelectNode));
    QVERIFY(webOrder.indexOf(web->SelectNode) < webOrder.indexOf(web->AddNode));
    QVERIFY(webOrder.indexOf(web->AddNode) < webOrder.indexOf(web->DelNode));

    TPasswdBox passwords;
    Ui::TPasswdBox* box = passwords.Form();
    QCOMPARE(passwords.windowTitle(), QString("Change Password"));
    QCOMPARE(box->OldLabel->buddy(), box->OldPasswd);
    QCOMPARE(box->NewLabel->buddy(), box->NewPasswd);
    QCOMPARE(box->OldPasswd->accessibleName(), QString("Old Password"));
    QCOMPARE(box->NewPasswd->accessibleName(), QString("New Password"));
    QCOMPARE(box->OldPasswd->echoMode(), QLineEdit::Password);
    QCOMPARE(box->NewPasswd->echoMode(), QLineEdit::Password);
    // The password dialog's chain must be exactly these four widgets, in this order.
    QCOMPARE(TabChain(box->OldPasswd),
             (QList<QWidget*>{box->OldPasswd, box->NewPasswd, box->PasswdOK, box->PasswdCancel}));
}

void StationDialogsTest::both_dialogs_centre_over_the_information_dialog() {
    Tinformation information;
    information.setGeometry(101, 80, 480, 524);
    const QRect parent = information.frameGeometry();
    // The top-left that centres the dialog's frame on the information frame, halves rounded down.
    // For a parent 480 wide and a dialog 300 wide, x is parent.x() + 90.
    const auto centred = [&](QWidget& dialog) {
        const QRect own = dialog.frameGeometry();
        return QPoint(parent.x() + (parent.width() - own.width()) / 2,
                      parent.y() + (parent.height() - own.height()) / 2);
    };
    TNetManager editor; // no station behind it: "No Response", and still placed
    editor.show();
    QCOMPARE(editor.frameGeometry().topLeft(), centred(editor));
    TPasswdBox passwords;
    passwords.show();
    QCOMPARE(passwords.frameGeometry().topLeft(), centred(passwords));
}

void StationDialogsTest::CheckTwoEntriesAndIncludeEcho(Station& station) {
    // Counted before the dialog is built and shown, since showing reads the list and the mode from
    // the station.
    const size_t before = station.Received().size();
    TNetManager dialog;
    dialog.show();
    QCOMPARE(Rows(dialog), QStringList({"AABBCCDDEEFF", "001122334455"}));
    QCOMPARE(TableEntries(), Rows(dialog));
    QVERIFY(dialog.Form()->IncludeMode->isChecked());
    QVERIFY(!dialog.Form()->ExcludeMode->isChecked());
    QVERIFY(!dialog.Form()->AddNode->isEnabled());
    QVERIFY(!dialog.Form()->DelNode->isEnabled());
    // Showing asks for the mode, echoes include back as ATsa1, then sends ATsn and ATs.
    QCOMPARE(station.ReceivedAfter(before),
             (std::vector<std::string>{"ATsa\\r\\n", "ATsa1\\r\\n", "ATsn\\r\\n", "ATs\\r\\n"}));
    QVERIFY(messages_->shown.empty());
}

void StationDialogsTest::access_list_of_two_is_listed_in_order_and_the_include_mode_echoed_first() {
    // The same two entries and include mode are set up once on the serial line and once on the
    // veth.
    const std::string setup = "acl=AABBCCDDEEFF+001122334455,acl-mode=include";
    {
        auto station = Station::Serial(setup);
        REQUIRE_STATION(station);
        CheckTwoEntriesAndIncludeEcho(*station);
    }
    {
        auto station = Station::Ethernet(setup);
        REQUIRE_STATION(station);
        CheckTwoEntriesAndIncludeEcho(*station);
    }
}

void StationDialogsTest::empty_list_and_exclude_mode_and_no_echo_when_the_mode_stays() {
    auto station = Station::Serial("acl-mode=exclude");
    REQUIRE_STATION(station);
    TNetManager dialog;
    // Counted after construction, so only what show() sends is compared.
    size_t before = station->Received().size();
    dialog.show();
    QVERIFY(Rows(dialog).isEmpty());
    QCOMPARE(AccessTable.count, 0);
    QVERIFY(dialog.Form()->ExcludeMode->isChecked());
    QCOMPARE(station->ReceivedAfter(before),
             (std::vector<std::string>{"ATsa\\r\\n", "ATsa0\\r\\n", "ATsn\\r\\n", "ATs\\r\\n"}));
    dialog.hide();

    // Shown again with the same mode: the marked button stays and sends nothing.
    before = station->Received().size();
    dialog.show();
    // Same mode as last time: no ATsa0 between the mode query and ATsn.
    QCOMPARE(station->ReceivedAfter(before),
             (std::vector<std::string>{"ATsa\\r\\n", "ATsn\\r\\n", "ATs\\r\\n"}));

    // The user marks the other mode: its command goes out at once.
    before = station->Received().size();
    QTest::mouseClick(dialog.Form()->IncludeMode, Qt::LeftButton);
    QCOMPARE(station->ReceivedAfter(before), std::vector<std::string>{"ATsa1\\r\\n"});
    QVERIFY(messages_->shown.empty());
}

void StationDialogsTest::
    duplicates_are_refused_on_the_first_twelve_characters_and_nothing_is_sent() {
    auto station = Station::Serial("acl=AABBCCDDEEFF");
    REQUIRE_STATION(station);
    TNetManager dialog;
    dialog.show();
    const size_t before = station->Received().size();

    // The combo shows the typed lowercase text in uppercase. Matched against the stored
    // "AABBCCDDEEFF", it is refused as a duplicate.
    TypeAddress(dialog, "aabbccddeeff");
    QCOMPARE(dialog.Form()->SelectNode->currentText(), QString("AABBCCDDEEFF"));
    QVERIFY(dialog.Form()->AddNode->isEnabled());
    QTest::mouseClick(dialog.Form()->AddNode, Qt::LeftButton);
    // Fourteen characters whose first twelve match an entry count as the same address.
    TypeAddress(dialog, "AABBCCDDEEFF99");
    QTest::mouseClick(dialog.Form()->AddNode, Qt::LeftButton);
    const ShownMessage duplicate{"Duplicate Node", "Access Control", MessageIcon::None};
    QCOMPARE(messages_->shown.size(), size_t{2});
    QVERIFY(messages_->shown[0] == duplicate && messages_->shown[1] == duplicate);

    // An empty text does nothing at all.
    TypeAddress(dialog, "");
    QTest::mouseClick(dialog.Form()->AddNode, Qt::LeftButton);
    QCOMPARE(messages_->shown.size(), size_t{2});
    // Neither refused add nor the empty text sent anything, and the list still holds one row.
    QCOMPARE(station->ReceivedAfter(before), std::vector<std::string>{});
    QCOMPARE(Rows(dialog), QStringList{"AABBCCDDEEFF"});
}

void StationDialogsTest::added_address_goes_to_the_station_and_the_list() {
    auto station = Station::Serial("acl=AABBCCDDEEFF");
    REQUIRE_STATION(station);
    TNetManager dialog;
    dialog.show();
    const size_t before = station->Received().size();
    // Sent and listed in uppercase as "0011223344AB".
    TypeAddress(dialog, "0011223344ab");
    // AddNode is the default button, so Return in the combo clicks it.
    QVERIFY(dialog.Form()->AddNode->isDefault());
    QTest::keyClick(dialog.Form()->SelectNode, Qt::Key_Return); // Enter adds
    QCOMPARE(Rows(dialog), QStringList({"AABBCCDDEEFF", "0011223344AB"}));
    QCOMPARE(TableEntries(), Rows(dialog));
    // Not twelve hex digits: the station refuses, the list stays.
    TypeAddress(dialog, "00112233");
    QTest::mouseClick(dialog.Form()->AddNode, Qt::LeftButton);
    QCOMPARE(Rows(dialog).size(), 2);
    QCOMPARE(AccessTable.count, 2);
    // The short address is sent as typed. The station's refusal is what leaves the list and table
    // at two and shows "Addition Error".
    QCOMPARE(station->ReceivedAfter(before),
             (std::vector<std::string>{"ATs+0011223344AB\\r\\n", "ATs+00112233\\r\\n"}));
    QCOMPARE(messages_->shown.size(), size_t{1});
    QVERIFY((messages_->shown[0] ==
             ShownMessage{"Addition Error", "Access Control", MessageIcon::None}));
}

void StationDialogsTest::delete_without_a_selected_row_says_no_select() {
    auto station = Station::Serial("acl=AABBCCDDEEFF");
    REQUIRE_STATION(station);
    TNetManager dialog;
    dialog.show();
    const size_t before = station->Received().size();
    dialog.Form()->DelNode->setEnabled(true); // as the list's focus leaves it
    QTest::mouseClick(dialog.Form()->DelNode, Qt::LeftButton);
    QCOMPARE(messages_->shown.size(), size_t{1});
    QVERIFY(
        (messages_->shown[0] == ShownMessage{"No Select", "Access Control", MessageIcon::None}));
    QCOMPARE(station->ReceivedAfter(before), std::vector<std::string>{});
    QCOMPARE(Rows(dialog), QStringList{"AABBCCDDEEFF"});
}

void StationDialogsTest::deleting_the_middle_of_three_rows_keeps_the_other_two_in_order() {
    // The same steps run once on the serial line and once over Ethernet, each against a fresh
    // station.
    for (const bool serial : {true, false}) {
        const std::string setup = "acl=AAAAAAAAAAAA+BBBBBBBBBBBB+CCCCCCCCCCCC";
        auto station = serial ? Station::Serial(setup) : Station::Ethernet(setup);
        REQUIRE_STATION(station);
        TNetManager dialog;
        dialog.show();
        // The window must be active for the click to give the list focus, which is what enables
        // DelNode.
        QApplication::setActiveWindow(&dialog);
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        const size_t before = station->Received().size();
        ClickRow(dialog, 1);
        // The global SelectedEntry follows the clicked row: row 1 is "BBBBBBBBBBBB".
        QCOMPARE(SelectedEntry, 1);
        QVERIFY(dialog.Form()->DelNode->isEnabled()); // the list took the focus
        QTest::mouseClick(dialog.Form()->DelNode, Qt::LeftButton);
        QCOMPARE(Rows(dialog), QStringList({"AAAAAAAAAAAA", "CCCCCCCCCCCC"}));
        QCOMPARE(TableEntries(), Rows(dialog));
        // The entries after the deleted one move down a place, and the slot left past the last
        // kept entry is emptied.
        QCOMPARE(AccessTable.Entry(2), std::string());
        QVERIFY(!dialog.Form()->DelNode->isEnabled());
        // Deleting sends "ATs-" followed by the address, and nothing else.
        QCOMPARE(station->ReceivedAfter(before),
                 std::vector<std::string>{"ATs-BBBBBBBBBBBB\\r\\n"});
        QVERIFY(messages_->shown.empty());
        // The station's own list agrees: shown again, the same two.
        dialog.hide();
        // Showing again reads the list from the station, so this compares the station's own list.
        dialog.show();
        QCOMPARE(Rows(dialog), QStringList({"AAAAAAAAAAAA", "CCCCCCCCCCCC"}));
    }
}

void StationDialogsTest::ok_stores_and_restarts_cancel_restarts_without_storing() {
    for (const bool serial : {true, false}) {
        // restart-ms=50 gives the simulated station a short restart time.
        auto station = serial ? Station::Serial("acl-mode=include,restart-ms=50")
                              : Station::Ethernet("acl-mode=include,restart-ms=50");
        REQUIRE_STATION(station);
        TNetManager dialog;
        size_t before = station->Received().size();
        // exec() blocks, so the click is set up before it and fires once the modal loop runs.
        ClickWhenModal(&dialog, dialog.Form()->NetOK);
        QCOMPARE(dialog.exec(), ModalResultOk);
        auto sent = station->ReceivedAfter(before);
        // The list is read first; the store is followed at once by the restart.
        const auto store = std::find(sent.begin(), sent.end(), "AT&w\\r\\n");
        // The four read commands (ATsa, ATsa1, ATsn, ATs) come first, so the store is at index 4.
        QVERIFY(store - sent.begin() == 4);
        QVERIFY(store + 1 != sent.end() && *(store + 1) == "ATz\\r\\n");

        // The station was restarted after OK, so a session is opened again before the Cancel pass.
        QVERIFY(station->OpenSessionWith("admin"));
        before = station->Received().size();
        ClickWhenModal(&dialog, dialog.Form()->NetCancel);
        QCOMPARE(dialog.exec(), ModalResultCancel);
        sent = station->ReceivedAfter(before);
        QVERIFY(std::find(sent.begin(), sent.end(), "AT&w\\r\\n") == sent.end());
        QVERIFY(std::find(sent.begin(), sent.end(), "ATz\\r\\n") != sent.end());
        QVERIFY(messages_->shown.empty());
    }
}

void StationDialogsTest::escape_and_close_box_restart_the_station_once_a_change_was_sent() {
    enum class Way { Ok, Cancel, Escape, CloseBox };
    struct Case {
        const char* name;
        Way way;
        bool changeSent;
        bool stored;
        bool restarted;
    };
    // OK and Cancel always restart, while Escape and the close box restart only once a change was
    // sent. Only OK stores.
    const Case cases[] = {
        {"OK, no change", Way::Ok, false, true, true},
        {"OK, a change sent", Way::Ok, true, true, true},
        {"Cancel, no change", Way::Cancel, false, false, true},
        {"Cancel, a change sent", Way::Cancel, true, false, true},
        {"Escape, no change", Way::Escape, false, false, false},
        {"Escape, a change sent", Way::Escape, true, false, true},
        {"close box, no change", Way::CloseBox, false, false, false},
        {"close box, a change sent", Way::CloseBox, true, false, true},
    };
    for (const Case& c : cases) {
        auto station = Station::Serial("acl-mode=include,restart-ms=50");
        REQUIRE_STATION(station);
        TNetManager dialog;
        const size_t before = station->Received().size();
        // The whole case, change and closing alike, runs inside the modal loop.
        WhenModal(&dialog, [&] {
            if (c.changeSent) {
                TypeAddress(dialog, "0011223344AB");
                QTest::mouseClick(dialog.Form()->AddNode, Qt::LeftButton);
            }
            switch (c.way) {
            case Way::Ok:
                QTest::mouseClick(dialog.Form()->NetOK, Qt::LeftButton);
                break;
            case Way::Cancel:
                QTest::mouseClick(dialog.Form()->NetCancel, Qt::LeftButton);
                break;
            case Way::Escape:
                // Key events go to the focus widget; when nothing has focus, the dialog itself
                // gets Escape.
                QTest::keyClick(dialog.focusWidget() ? dialog.focusWidget() : &dialog,
                                Qt::Key_Escape);
                break;
            case Way::CloseBox: {
                // The window system's close request reaches the platform window first.
                QCloseEvent close;
                QCoreApplication::sendEvent(dialog.windowHandle(), &close);
                break;
            }
            }
        });
        // The result of exec() is not compared; each way is judged by visibility and by the
        // commands sent.
        dialog.exec();
        QVERIFY2(!dialog.isVisible(), c.name);
        const auto sent = station->ReceivedAfter(before);
        const auto has = [&](const char* command) {
            return std::find(sent.begin(), sent.end(), command) != sent.end();
        };
        QVERIFY2(has("ATs+0011223344AB\\r\\n") == c.changeSent, c.name);
        QVERIFY2(has("AT&w\\r\\n") == c.stored, c.name);
        QVERIFY2(has("ATz\\r\\n") == c.restarted, c.name);
        QVERIFY2(messages_->shown.empty(), c.name);
    }
}

void StationDialogsTest::unanswered_add_and_store_are_reported_and_the_station_not_restarted() {
    // The scripted peer answers only the three reads that list one entry. The add and the store
    // get no answer.
    ScriptedSerialLine line;
    QVERIFY(line.Ready());
    line.peer.Answer("ATsa\r\n", "0\r\n");
    line.peer.Answer("ATsn\r\n", "1\r\n");
    line.peer.Answer("ATs\r\n", "AABBCCDDEEFF\r\n");
    TNetManager dialog;
    dialog.show();
    QCOMPARE(Rows(dialog), QStringList{"AABBCCDDEEFF"});
    TypeAddress(dialog, "001122334455");
    QTest::mouseClick(dialog.Form()->AddNode, Qt::LeftButton);
    // The unanswered add leaves the list and the table at one entry and shows one message.
    QCOMPARE(Rows(dialog), QStringList{"AABBCCDDEEFF"});
    QCOMPARE(AccessTable.count, 1);
    QCOMPARE(messages_->shown.size(), size_t{1});
    // Cleared, so the store's failure is the only message counted next.
    messages_->shown.clear();
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(dialog.Form()->NetOK, Qt::LeftButton);
    // Twenty silent receives of 200 ms each, then the user is told.
    QVERIFY(clock.elapsed() >= 20 * 200 - 50);
    // The upper bound lets the twenty 200 ms receives run over by up to 3 s.
    QVERIFY(clock.elapsed() < 20 * 200 + 3000);
    QCOMPARE(messages_->shown.size(), size_t{1});
    QVERIFY(
        (messages_->shown[0] == ShownMessage{"No Response", "Access Control", MessageIcon::None}));
    // After the failed store the dialog stays open, the last bytes sent are "AT&w\r\n" and no ATz
    // follows.
    QVERIFY(dialog.isVisible());
    const std::string sent = line.peer.Received();
    QVERIFY(sent.size() >= 6 && sent.compare(sent.size() - 6, 6, "AT&w\r\n") == 0);
    QVERIFY(sent.find("ATz") == std::string::npos);
}

void StationDialogsTest::list_longer_than_the_table_is_cut_at_fifty_and_the_user_told_once() {
    // 75 entries take 1050 characters: more than the 1000 the reply is read with.
    auto station = Station::Serial("acl-max=80,acl-mode=include," + Acl(75));
    REQUIRE_STATION(station);
    TNetManager dialog;
    dialog.show();
    QVERIFY(dialog.Form()->IncludeMode->isChecked());
    // 50 of 75 entries are listed: index 0 ends in "00" and index 49 in "31", as Acl builds them.
    QCOMPARE(Rows(dialog).size(), 50);
    QCOMPARE(AccessTable.count, 50);
    QCOMPARE(Rows(dialog).first(), QString("020000000100"));
    QCOMPARE(Rows(dialog).last(), QString("020000000131"));
    QCOMPARE(messages_->shown.size(), size_t{1});
    QCOMPARE(messages_->shown[0].title, std::string("Access Control"));
    QCOMPARE(messages_->shown[0].icon, MessageIcon::Warning);

    // The mode asked next is the station's answer, not the tail of the long list.
    size_t before = station->Received().size();
    dialog.hide();
    dialog.show();
    QVERIFY(dialog.Form()->IncludeMode->isChecked());
    // The mode is unchanged, so there is no ATsa1 between ATsa and ATsn.
    QCOMPARE(station->ReceivedAfter(before),
             (std::vector<std::string>{"ATsa\\r\\n", "ATsn\\r\\n", "ATs\\r\\n"}));
    // The second showing reads the long list again and warns again.
    QCOMPARE(messages_->shown.size(), size_t{2});

    // The station takes one more; the full table is not written past.
    before = station->Received().size();
    TypeAddress(dialog, "0A0B0C0D0E0F");
    QTest::mouseClick(dialog.Form()->AddNode, Qt::LeftButton);
    QCOMPARE(station->ReceivedAfter(before), std::vector<std::string>{"ATs+0A0B0C0D0E0F\\r\\n"});
    // The station accepted the address, but the table and list stay at 50 and a warning is shown.
    QCOMPARE(Rows(dialog).size(), 50);
    QCOMPARE(AccessTable.count, 50);
    QCOMPARE(messages_->shown.size(), size_t{3});
    QCOMPARE(messages_->shown[2].icon, MessageIcon::Warning);
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    ClickRow(dialog, 0);
    QTest::mouseClick(dialog.Form()->DelNode, Qt::LeftButton);
    // Deleting row 0 moves "020000000101" to the top.
    QCOMPARE(Rows(dialog).first(), QString("020000000101"));
}

void StationDialogsTest::over_ethernet_only_the_entries_received_are_listed() {
    auto station = Station::Ethernet(Acl(7));
    REQUIRE_STATION(station);
    TNetManager dialog;
    dialog.show();
    // A reply frame carries five whole entries.
    QCOMPARE(Rows(dialog), QStringList({"020000000100", "020000000101", "020000000102",
                                        "020000000103", "020000000104"}));
    QCOMPARE(TableEntries(), Rows(dialog));
    QCOMPARE(messages_->shown.size(), size_t{1});
    QCOMPARE(messages_->shown[0].icon, MessageIcon::Warning);
    // The warning's text contains a '7', as in the 7 entries the station holds.
    QVERIFY(messages_->shown[0].text.find('7') != std::string::npos);
}

void StationDialogsTest::combo_offers_every_listed_station_but_the_one_edited() {
    auto station = Station::Ethernet("");
    REQUIRE_STATION(station);
    // The table holds three stations. The combo is expected to offer identities 1 and 2 as twelve
    // uppercase hex digits (00 60 B3 0a 0b 0c gives "0060B30A0B0C"), leaving out the station being
    // edited.
    StationTable.StationCount = 3;
    StationTable.identities[1].SetStationAddress({0x00, 0x60, 0xB3, 0x0a, 0x0b, 0x0c});
    StationTable.identities[2].SetStationAddress({0x02, 0x00, 0x00, 0x00, 0x00, 0xFE});
    TNetManager dialog;
    dialog.show();
    QComboBox* choices = dialog.Form()->SelectNode;
    QCOMPARE(choices->count(), 2);
    QCOMPARE(choices->itemText(0), QString("0060B30A0B0C"));
    QCOMPARE(choices->itemText(1), QString("0200000000FE"));
    // Nothing is preselected, so AddNode stays disabled.
    QCOMPARE(choices->currentText(), QString());
    QVERIFY(!dialog.Form()->AddNode->isEnabled());
}

void StationDialogsTest::address_with_a_line_break_never_reaches_the_station() {
    auto station = Station::Serial("");
    REQUIRE_STATION(station);
    TNetManager dialog;
    dialog.show();
    const size_t before = station->Received().size();
    dialog.Form()->SelectNode->setEditText("001122334455\r\nATsa1"); // as pasted
    QTest::mouseClick(dialog.Form()->AddNode, Qt::LeftButton);
    // The address is refused with one message before any command is sent, and the list stays
    // empty.
    QCOMPARE(station->ReceivedAfter(before), std::vector<std::string>{});
    QCOMPARE(messages_->shown.size(), size_t{1});
    QCOMPARE(messages_->shown[0].title, std::string("Access Control"));
    QVERIFY(Rows(dialog).isEmpty());
}

// ---------------------------------------------------------------- password

namespace {

// The texts are set directly and not typed, so the texts sent are exactly these.
void FillPasswords(TPasswdBox& dialog, const QString& oldPassword, const QString& newPassword) {
    dialog.Form()->OldPasswd->setText(oldPassword);
    dialog.Form()->NewPasswd->setText(newPassword);
}

} // namespace

void StationDialogsTest::password_change_proves_the_old_password_then_sends_both() {
    auto station = Station::Serial("password=admin");
    REQUIRE_STATION(station);
    // Set to "kept" so the test can show the dialog does not overwrite the global with either
    // password.
    SessionPassword = "kept";
    TPasswdBox dialog;
    FillPasswords(dialog, "admin", "secret");
    const size_t before = station->Received().size();
    ClickWhenModal(&dialog, dialog.Form()->PasswdOK);
    QCOMPARE(dialog.exec(), ModalResultOk);
    // The old password is proved with AT#999=1/old, then AT#pw sends the old and the new separated
    // by '/'.
    QCOMPARE(station->ReceivedAfter(before),
             (std::vector<std::string>{"AT#999=1/admin\\r\\n", "AT#pwadmin/secret\\r\\n"}));
    QCOMPARE(messages_->shown.size(), size_t{1});
    QVERIFY(
        (messages_->shown[0] == ShownMessage{"New passwd vaild", "Password", MessageIcon::None}));
    QCOMPARE(SessionPassword, std::string("kept"));
    // The texts stay for the next showing; the station wants the new one now.
    QCOMPARE(dialog.Form()->OldPasswd->text(), QString("admin"));
    QCOMPARE(dialog.Form()->NewPasswd->text(), QString("secret"));
    // The station now opens a session only with the new password.
    QVERIFY(station->OpenSessionWith("secret"));
}

void StationDialogsTest::empty_new_password_is_sent_as_an_empty_field() {
    auto station = Station::Serial("password=admin");
    REQUIRE_STATION(station);
    TPasswdBox dialog;
    // Shown, not run with exec(), so OK is clicked at once and the dialog's staying visible marks
    // the failure.
    dialog.show();
    FillPasswords(dialog, "admin", "");
    const size_t before = station->Received().size();
    QTest::mouseClick(dialog.Form()->PasswdOK, Qt::LeftButton);
    QCOMPARE(station->ReceivedAfter(before),
             (std::vector<std::string>{"AT#999=1/admin\\r\\n", "AT#pwadmin/\\r\\n"}));
    QCOMPARE(messages_->shown.size(), size_t{1});
    QVERIFY((messages_->shown[0] == ShownMessage{"Chnage Fail", "Password", MessageIcon::None}));
    QVERIFY(dialog.isVisible());
}

void StationDialogsTest::wrong_old_password_keeps_the_dialog_open_and_sends_no_password_command() {
    auto station = Station::Serial("password=admin");
    REQUIRE_STATION(station);
    SessionPassword = "admin";
    TPasswdBox dialog;
    dialog.show();
    FillPasswords(dialog, "guess", "secret");
    const size_t before = station->Received().size();
    QTest::mouseClick(dialog.Form()->PasswdOK, Qt::LeftButton);
    // Only the session attempt with the wrong password went out; no AT#pw followed.
    QCOMPARE(station->ReceivedAfter(before), std::vector<std::string>{"AT#999=1/guess\\r\\n"});
    QCOMPARE(messages_->shown.size(), size_t{1});
    QCOMPARE(messages_->shown[0].text, std::string("Error Password"));
    QCOMPARE(messages_->shown[0].title, std::string("Open Session"));
    QVERIFY(dialog.isVisible());
    QCOMPARE(SessionPassword, std::string("admin"));
    // Empty old password: the session is not even asked for.
    FillPasswords(dialog, "", "secret");
    QTest::mouseClick(dialog.Form()->PasswdOK, Qt::LeftButton);
    QCOMPARE(messages_->shown.back().text, std::string("No Password"));
    // Still one command since before: the empty old password sent nothing.
    QCOMPARE(station->ReceivedAfter(before).size(), size_t{1});
    QCOMPARE(SessionPassword, std::string("admin"));
}

void StationDialogsTest::cancel_sends_nothing() {
    auto station = Station::Serial("password=admin");
    REQUIRE_STATION(station);
    TPasswdBox dialog;
    FillPasswords(dialog, "admin", "secret");
    const size_t before = station->Received().size();
    ClickWhenModal(&dialog, dialog.Form()->PasswdCancel);
    QCOMPARE(dialog.exec(), ModalResultCancel);
    // Waits so that any late command would be logged before the count is taken.
    QTest::qWait(100);
    QCOMPARE(station->ReceivedAfter(before), std::vector<std::string>{});
    QVERIFY(messages_->shown.empty());
}

void StationDialogsTest::overlong_or_broken_passwords_are_refused_before_anything_is_sent() {
    auto station = Station::Serial("password=admin");
    REQUIRE_STATION(station);
    SessionPassword = "admin";
    TPasswdBox dialog;
    dialog.show();
    const size_t before = station->Received().size();
    // "admin67890X" is eleven characters, as is "abcdefghijk" below; both are refused before
    // anything is sent.
    FillPasswords(dialog, "admin67890X", "secret");
    QTest::mouseClick(dialog.Form()->PasswdOK, Qt::LeftButton);
    // New passwords the password field of the information dialog could not
    // take back: the station would be lost to the window.
    const QStringList untypable = {"new\r\nATz", "abcdefghijk", QString::fromUtf8("clé€")};
    for (const QString& newPassword : untypable) {
        FillPasswords(dialog, "admin", newPassword);
        QTest::mouseClick(dialog.Form()->PasswdOK, Qt::LeftButton);
    }
    QTest::qWait(100);
    QCOMPARE(station->ReceivedAfter(before), std::vector<std::string>{});
    // Four warnings: one for the overlong old password and one for each of the three new
    // passwords.
    QCOMPARE(messages_->shown.size(), size_t{4});
    for (const auto& message : messages_->shown) {
        QCOMPARE(message.title, std::string("Password"));
        QCOMPARE(message.icon, MessageIcon::Warning);
    }
    QVERIFY(dialog.isVisible());
    QCOMPARE(SessionPassword, std::string("admin"));
}

void StationDialogsTest::password_change_over_ethernet() {
    auto station = Station::Ethernet("password=admin");
    REQUIRE_STATION(station);
    TPasswdBox dialog;
    dialog.show();
    FillPasswords(dialog, "admin", "secret");
    const size_t before = station->Received().size();
    QTest::mouseClick(dialog.Form()->PasswdOK, Qt::LeftButton);
    QCOMPARE(station->ReceivedAfter(before),
             (std::vector<std::string>{"AT#999=1/admin\\r\\n", "AT#pwadmin/secret\\r\\n"}));
    QCOMPARE(messages_->shown.size(), size_t{1});
    QCOMPARE(messages_->shown[0].text, std::string("New passwd vaild"));
    // Without exec(), a successful OK still hides the dialog and sets its result to ModalResultOk.
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), ModalResultOk);
}

int main(int argc, char** argv) {
    return kestrel::test::RunFormTest<StationDialogsTest>(argc, argv);
}

#include "StationDialogsTest.moc"
