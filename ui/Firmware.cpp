#include "ui/Firmware.h"

#include "ui_Firmware.h"

#include "platform/MessageBox.h"
#include "platform/Progress.h"
#include "station/FirmwareImage.h"
#include "station/StationLocking.h"
#include "station/UpgradeTransfer.h"
#include "ui/DialogFrame.h"
#include "ui/FormFit.h"
#include "ui/Infobox.h"

#include <QCloseEvent>
#include <QFile>
#include <QShowEvent>

TUpgradeForm* UpgradeForm = nullptr;

// The dialog's progress bar as the transfer's progress display.
class TProgressBarSink : public kestrel::ProgressSink {
  public:
    explicit TProgressBarSink(QProgressBar* bar) : bar_(bar) {}
    void SetMaximum(int16_t maximum) override { bar_->setMaximum(maximum); }
    void SetPosition(int16_t position) override { bar_->setValue(position); }

  private:
    QProgressBar* bar_;
};

namespace {

constexpr const char* UpgradeTitle = "Upgrade";

} // namespace

TUpgradeForm::TUpgradeForm(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TUpgradeForm>()), findFileName_(this) {
    ui_->setupUi(this);
    kestrel::MakeDialogFrame(this);
    kestrel::SetDialogSize(this, QSize(496, 113));
    QFont font("MS Sans Serif");
    font.setPixelSize(13);
    setFont(font);
    QFont bold = font;
    bold.setBold(true);
    for (QWidget* widget :
         {static_cast<QWidget*>(ui_->Label1), static_cast<QWidget*>(ui_->DoFindFileName),
          static_cast<QWidget*>(ui_->Execution)})
        widget->setFont(bold);
    // The fonts are pixel-sized, but the font that stands in for the one the
    // form was drawn with may run wider.
    kestrel::WidenCaptionsToText(this);
    progress_ = std::make_unique<TProgressBarSink>(ui_->ProgressBar1);

    findFileName_.setObjectName("FindFileName");
    findFileName_.setFileMode(QFileDialog::ExistingFile);

    connect(ui_->DoFindFileName, &QPushButton::clicked, this, &TUpgradeForm::DoFindFileNameClick);
    connect(ui_->Execution, &QPushButton::clicked, this, &TUpgradeForm::ExecutionClick);

    // Repeating, stopped by its own handler for the length of a tick and
    // started again at its end: a tick dropped while an exchange waits comes
    // again instead of being lost, and the next one comes a second after the
    // work of the last.
    timer1_.setObjectName("Timer1");
    timer1_.setInterval(1000);
    connect(&timer1_, &QTimer::timeout, this, &TUpgradeForm::Timer1Timer);
    timer1_.start();

    UpgradeForm = this;
}

TUpgradeForm::~TUpgradeForm() {
    CloseImageFile();
    if (UpgradeForm == this) UpgradeForm = nullptr;
}

void TUpgradeForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous()) FormShow();
}

void TUpgradeForm::FormShow() {
    if (!information) return;
    // Outer sizes, as for the other dialogs; int divisions truncate toward zero.
    const QRect parent = information->frameGeometry();
    const QRect own = frameGeometry();
    move(parent.x() + (parent.width() - own.width()) / 2,
         parent.y() + (parent.height() - own.height()) / 2);
}

void TUpgradeForm::reject() {
    if (!kestrel::UpgradeRunning) QDialog::reject();
}

void TUpgradeForm::closeEvent(QCloseEvent* event) {
    if (kestrel::UpgradeRunning)
        event->ignore();
    else
        QDialog::closeEvent(event);
}

void TUpgradeForm::DoFindFileNameClick() {
    if (findFileName_.exec() != QDialog::Accepted) return;
    const QStringList chosen = findFileName_.selectedFiles();
    if (!chosen.isEmpty()) ui_->FileName->setText(chosen.first());
}

void TUpgradeForm::ExecutionClick() {
    // A second "Go" while a transfer runs would start over on top of it.
    if (kestrel::UpgradeRunning) return;
    upgraded_ = false;
    std::FILE* file =
        kestrel::OpenFirmwareImageFile(QFile::encodeName(ui_->FileName->text()).toStdString());
    if (!file) {
        kestrel::ShowMessage("Open ERROR", UpgradeTitle, kestrel::MessageIcon::Error);
        return;
    }
    if (!kestrel::CheckFirmwareImage(file)) {
        kestrel::ShowMessage("Bad CRC16", UpgradeTitle, kestrel::MessageIcon::Error);
        std::fclose(file);
        return;
    }
    transferHold_ = std::make_unique<kestrel::StationExchange>(UpgradeTitle);
    if (!*transferHold_) {
        transferHold_.reset();
        std::fclose(file);
        return;
    }
    CloseImageFile();
    imageFile_ = file;
    kestrel::BeginUpgrade();
    timer1_.start();
    ui_->Execution->setEnabled(false);
    kestrel::UpgradeStep(imageFile_, *progress_);
}

void TUpgradeForm::Timer1Timer() {
    timer1_.stop();
    const int32_t state = kestrel::UpgradeTick(imageFile_, *progress_);
    if (kestrel::UpgradeRunning && kestrel::UpgradeEnded(state)) {
        kestrel::UpgradeRunning = false;
        transferHold_.reset();
        upgraded_ = kestrel::UpgradeSucceeded(state);
        if (upgraded_) {
            kestrel::ShowMessage("Firmware Upgrade Finish", UpgradeTitle,
                                 kestrel::MessageIcon::None);
        } else {
            kestrel::ShowMessage("Firmware Upgrade Fail", UpgradeTitle,
                                 kestrel::MessageIcon::Error);
            ui_->ProgressBar1->setValue(0);
        }
        CloseImageFile();
        ui_->Execution->setEnabled(true);
        done(1);
    }
    timer1_.start();
}

void TUpgradeForm::CloseImageFile() {
    if (imageFile_) std::fclose(imageFile_);
    imageFile_ = nullptr;
}
