/*
 * Shows one station's firmware information, configuration and access status, taken from the shared
 * CurrentConfig and CurrentFirmwareInfo, and runs the operations the dialog's buttons start. Every
 * talk with the station happens while a StationExchange is held. Before a modal dialog (upgrade,
 * access list, password) opens, the hold is released inside a closed block, and a new one is taken
 * after it returns. The dialog's size is the 120-dpi design scaled to the font resolution and
 * grown to its layout's preferred size, so it is worked out again whenever the shown values
 * change.
 */
#include "ui/Infobox.h"

#include "ui_Infobox.h"

#include "station/Information.h"
#include "station/Protocol.h"
#include "station/SharedState.h"
#include "station/StationLocking.h"
#include "ui/DialogFrame.h"
#include "ui/Firmware.h"
#include "ui/Main.h"
#include "ui/Passwd.h"
#include "ui/StationText.h"
#include "ui/Web.h"
#include "ui/WindowHistory.h"

#include <QShowEvent>
#include <QValidator>
#include <algorithm>

// Set at the end of the constructor; the destructor clears it only while it still points to that
// dialog.
Tinformation* information = nullptr;

using namespace kestrel;

namespace {

// Station texts are single-byte: a character beyond Latin-1 could not be sent
// as typed, so it cannot be typed.
class Latin1Validator : public QValidator {
  public:
    using QValidator::QValidator;
    // An empty input has no characters, so all_of holds and it is Acceptable; Invalid makes the
    // edit refuse the keystroke outright.
    State validate(QString& input, int&) const override {
        const bool fits =
            std::all_of(input.cbegin(), input.cend(), [](QChar c) { return c.unicode() <= 0xFF; });
        return fits ? Acceptable : Invalid;
    }
};

// The edits these texts come from accept only Latin-1, so each character becomes exactly one byte.
std::string SingleByteText(const QString& text) {
    return text.toLatin1().toStdString();
}

// The form was designed 480 x 524 at 120 dpi.
constexpr int DesignWidth = 480;
constexpr int DesignHeight = 524;
constexpr int DesignDpi = 120;

} // namespace

Tinformation::Tinformation(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::Tinformation>()) {
    ui_->setupUi(this);
    MakeDialogFrame(this);
    // 42 is the code of '*', the character shown for each typed one.
    ui_->Password->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
    // One validator serves all three edits; the dialog owns it as its Qt parent.
    auto* latin1 = new Latin1Validator(this);
    ui_->Password->setValidator(latin1);
    ui_->infoESSID->setValidator(latin1);
    ui_->infoCH->setValidator(latin1);
    // The values are the station's texts: shown as they are, never as markup.
    for (QLabel* value : {ui_->infoMACID, ui_->infoManufactor, ui_->infoProduct, ui_->infoModel,
                          ui_->infoVersion, ui_->AccessStatus})
        value->setTextFormat(Qt::PlainText);

    // These ids are what NetworkTypeIndex returns through checkedId, which gives -1 when no button
    // is checked.
    networkTypeItems_.addButton(ui_->NetworkType0, 0);
    networkTypeItems_.addButton(ui_->NetworkType1, 1);
    networkTypeItems_.addButton(ui_->NetworkType2, 2);

    connect(ui_->Password, &QLineEdit::textChanged, this, &Tinformation::PasswordChange);
    connect(ui_->Update, &QPushButton::clicked, this, &Tinformation::UpdateClick);
    connect(ui_->DoUpgrade, &QPushButton::clicked, this, &Tinformation::DoUpgradeClick);
    connect(ui_->AccessEdit, &QPushButton::clicked, this, &Tinformation::AccessEditClick);
    connect(ui_->ChPasswd, &QPushButton::clicked, this, &Tinformation::ChPasswdClick);

    SizeForFont();
    information = this;
}

Tinformation::~Tinformation() {
    if (information == this) information = nullptr;
}

void Tinformation::SizeForFont() {
    // At 96 dpi the scale is 0.8, so the design becomes 384 x 419, with 419.2 truncated. Either
    // side grows if the layout's sizeHint needs more.
    const double scale = static_cast<double>(logicalDpiX()) / DesignDpi;
    const QSize designed(static_cast<int>(DesignWidth * scale),
                         static_cast<int>(DesignHeight * scale));
    SetDialogSize(this, designed.expandedTo(sizeHint()));
}

void Tinformation::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A show the window system sends by itself, such as restoring a minimized window, neither
    // re-centres nor re-reads the station.
    if (!event->spontaneous()) FormShow();
}

void Tinformation::CentreOverMainWindow() {
    if (!Tarn) return;
    // Outer sizes; int divisions truncate toward zero, as the placement rule asks.
    const QRect parent = Tarn->frameGeometry();
    const QRect own = frameGeometry();
    // Example: a parent at x=100 that is 800 wide, with a dialog 481 wide, gives 100 + 319/2 =
    // 259. A dialog wider than its parent moves left of it.
    move(parent.x() + (parent.width() - own.width()) / 2,
         parent.y() + (parent.height() - own.height()) / 2);
}

void Tinformation::ApplyEnablingRule() {
    // ChPasswd stays out of the rule and is never disabled here.
    const StationButtons buttons = EnabledStationButtons(SessionPassword, CurrentFirmwareInfo);
    ui_->AccessEdit->setEnabled(buttons.accessEdit);
    ui_->Update->setEnabled(buttons.update);
    ui_->DoUpgrade->setEnabled(buttons.doUpgrade);
}

void Tinformation::SetStationButtonsEnabled(bool enabled) {
    // All three buttons are switched together, without the enabling rule.
    ui_->Update->setEnabled(enabled);
    ui_->DoUpgrade->setEnabled(enabled);
    ui_->AccessEdit->setEnabled(enabled);
}

void Tinformation::SelectNetworkType(int item) {
    // An exclusive group keeps one button checked; none is shown by lifting it for a moment.
    networkTypeItems_.setExclusive(false);
    for (QAbstractButton* button : networkTypeItems_.buttons())
        button->setChecked(networkTypeItems_.id(button) == item);
    networkTypeItems_.setExclusive(true);
}

int Tinformation::NetworkTypeIndex() const {
    return networkTypeItems_.checkedId();
}

int Tinformation::ChannelIndex() const {
    // An edited text that matches no item exactly gives -1.
    return ui_->infoCH->findText(ui_->infoCH->currentText(), Qt::MatchExactly);
}

void Tinformation::ShowAccessStatus(const std::string& status) {
    ui_->AccessStatus->setText(QString::fromStdString(status));
    FitToValues();
}

void Tinformation::FormShow() {
    CentreOverMainWindow();
    ApplyEnablingRule();
    ShowRecords();
    const StationExchange exchange(InformationTitle);
    // Without the station the previous access status text stays as it was.
    if (exchange) ShowAccessStatus(QueryAccessStatus());
}

void Tinformation::ShowRecords() {
    ui_->infoCH->clear();
    for (int32_t channel : ChannelPlan(CurrentConfig.domain))
        ui_->infoCH->addItem(QString::fromStdString(ChannelName(channel)));
    SelectNetworkType(NetworkTypeItem(CurrentConfig.networkType));
    ui_->infoMACID->setText(
        StationFieldText(CurrentConfig.addressText, sizeof CurrentConfig.addressText));
    ui_->infoESSID->setText(StationFieldText(CurrentConfig.essid, sizeof CurrentConfig.essid));
    ui_->infoCH->setCurrentIndex(ChannelPosition(CurrentConfig.domain, CurrentConfig.channel));
    // When the channel has no position in the plan, the text is cleared so that no stale name is
    // shown.
    if (ui_->infoCH->currentIndex() < 0) ui_->infoCH->setEditText({});

    const FirmwareInfo& info = CurrentFirmwareInfo;
    ui_->infoManufactor->setText(StationFieldText(info.manufacturer, sizeof info.manufacturer));
    ui_->infoProduct->setText(StationFieldText(info.product, sizeof info.product));
    ui_->infoModel->setText(StationFieldText(info.model, sizeof info.model));
    ui_->infoVersion->setText(QString::fromStdString(FormatVersionText(info)));
    FitToValues();
}

// A station's texts may need more room than the designed size gives them.
void Tinformation::FitToValues() {
    // A label's new text reaches the dialog's preferred size through the
    // groups around it only at their next layout pass; it is needed now.
    for (QWidget* group : findChildren<QWidget*>()) {
        if (!group->layout()) continue;
        group->layout()->invalidate();
        group->updateGeometry();
    }
    layout()->invalidate();
    const QSize before = size();
    SizeForFont();
    // The dialog is moved again only when its size changed, so a place the user chose otherwise
    // stays.
    if (size() != before) CentreOverMainWindow();
}

void Tinformation::PasswordChange() {
    SessionPassword = SingleByteText(ui_->Password->text());
    ApplyEnablingRule();
}

void Tinformation::UpdateClick() {
    SetStationButtonsEnabled(false);
    ConfigChange change;
    change.networkType = NetworkTypeIndex();
    change.essid = SingleByteText(ui_->infoESSID->text());
    change.channelPosition = ChannelIndex();
    if (Tarn) {
        const StationExchange exchange(InformationTitle);
        if (exchange && ModifyStationConfig(change, CurrentConfig, CurrentFirmwareInfo, *Tarn)) {
            // The record is built from a copy of CurrentConfig with the values just written laid
            // over it.
            StationConfig written = CurrentConfig;
            written.networkType = change.networkType;
            SetText(written.essid, change.essid);
            written.channel = ChannelAtPosition(CurrentConfig.domain, change.channelPosition);
            RecordWindowModify(written);
        }
    }
    // The buttons come back on whether the write succeeded, failed or found no station.
    SetStationButtonsEnabled(true);
}

void Tinformation::DoUpgradeClick() {
    SetStationButtonsEnabled(false);
    {
        // The block ends this hold before the upgrade form takes its own.
        const StationExchange exchange(InformationTitle);
        if (!exchange) {
            SetStationButtonsEnabled(true);
            return;
        }
        // A refused session leaves the buttons off until the password is edited.
        if (!OpenUpgradeSession(CurrentFirmwareInfo)) return;
    }
    // The upgrade form holds the station while its transfer runs.
    const bool upgraded = UpgradeForm && UpgradeForm->exec() && UpgradeForm->Upgraded();
    const StationExchange exchange(InformationTitle);
    if (exchange) {
        // The station is re-read after any end of the form, refused and failed transfers included;
        // only a success is recorded.
        RereadStationAfterUpgrade(CurrentFirmwareInfo, CurrentConfig);
        if (upgraded) RecordWindowUpgrade(CurrentFirmwareInfo);
        FormShow();
        RefreshStationRow();
        // The session that OpenUpgradeSession opened is closed last, after the view is refreshed.
        CloseSession();
    }
    SetStationButtonsEnabled(true);
}

void Tinformation::AccessEditClick() {
    {
        const StationExchange exchange(InformationTitle);
        // Without the station or a session, nothing is shown and the list dialog never opens.
        if (!exchange || !OpenSession()) return;
    }
    // The access list dialog holds the station for each of its exchanges.
    if (NetManager) NetManager->exec();
    const StationExchange exchange(InformationTitle);
    if (!exchange) return;
    ShowAccessStatus(QueryAccessStatus());
    CloseSession();
}

void Tinformation::ChPasswdClick() {
    if (PasswdBox) PasswdBox->exec();
    // The password dialog opens a session of its own; it is closed here
    // whether or not one was opened.
    const StationExchange exchange(InformationTitle);
    if (exchange) CloseSessionSilently();
}

void Tinformation::RefreshStationRow() {
    // The kestrel:: qualifier reaches the free function, since inside a member an unqualified call
    // would find this member of the same name.
    if (Tarn) kestrel::RefreshStationRow(*Tarn, CurrentConfig, CurrentFirmwareInfo);
}
