#include "ui/Passwd.h"

#include "ui_Passwd.h"

#include "platform/RebootWait.h"
#include "station/PasswordChange.h"
#include "station/StationLocking.h"
#include "ui/DialogFrame.h"
#include "ui/FormFit.h"
#include "ui/Infobox.h"
#include "ui/WindowHistory.h"

#include <QShowEvent>

TPasswdBox* PasswdBox = nullptr;

using namespace kestrel;

namespace {
constexpr const char* PasswordTitle = "Change Password";
} // namespace

TPasswdBox::TPasswdBox(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TPasswdBox>()) {
    ui_->setupUi(this);
    MakeDialogFrame(this);
    // Drawn at 120 dpi, as the information dialog.
    ScaleToFontDpi(this, 120);
    WidenCaptionsToText(this);
    connect(ui_->PasswdOK, &QPushButton::clicked, this, &TPasswdBox::PasswdOKClick);
    connect(ui_->PasswdCancel, &QPushButton::clicked, this, &TPasswdBox::PasswdCancelClick);
    PasswdBox = this;
}

TPasswdBox::~TPasswdBox() {
    if (PasswdBox == this) PasswdBox = nullptr;
}

void TPasswdBox::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous()) FormShow();
}

void TPasswdBox::FormShow() {
    if (!information) return;
    // Signed int divisions truncate toward zero, as the placement rule asks.
    const QRect parent = information->frameGeometry();
    const QRect own = frameGeometry();
    move(parent.x() + (parent.width() - own.width()) / 2,
         parent.y() + (parent.height() - own.height()) / 2);
}

void TPasswdBox::PasswdOKClick() {
    // Checked as typed: the Latin-1 bytes below would turn what is beyond
    // Latin-1 into "?".
    if (!NewPasswordIsTypable(ui_->NewPasswd->text().toStdU32String())) return;
    // Passwords travel as Latin-1 bytes, as the station's texts are read.
    const std::string oldPassword = ui_->OldPasswd->text().toLatin1().toStdString();
    const std::string newPassword = ui_->NewPasswd->text().toLatin1().toStdString();
    const StationExchange exchange(PasswordTitle);
    if (!exchange) return;
    if (ChangeStationPassword(oldPassword, newPassword) == PasswordChange::Changed) {
        RecordWindowPasswordChange();
        done(ModalResultOk);
    }
}

void TPasswdBox::PasswdCancelClick() {
    done(ModalResultCancel);
}
