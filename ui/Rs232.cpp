#include "ui/Rs232.h"

#include "ui_Rs232.h"

#include "link/LinkLayer.h"
#include "link/SerialChoice.h"
#include "platform/MessageBox.h"
#include "platform/RebootWait.h"
#include "platform/SerialPorts.h"
#include "station/SharedState.h"
#include "ui/DialogFrame.h"
#include "ui/FormFit.h"
#include "ui/Main.h"

#include <QKeyEvent>
#include <QShowEvent>
#include <QTextDocument>

TRS232Form* RS232Form = nullptr;

using namespace kestrel;

TRS232Form::TRS232Form(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TRS232Form>()) {
    ui_->setupUi(this);
    MakeDialogFrame(this);
    SetDialogSize(this, size());
    QFont plain("MS Sans Serif");
    plain.setPixelSize(13);
    setFont(plain);
    QFont bold = plain;
    bold.setBold(true);
    for (QWidget* control : {static_cast<QWidget*>(ui_->Label1), static_cast<QWidget*>(ui_->Label2),
                             static_cast<QWidget*>(ui_->AutoDetect)})
        control->setFont(bold);
    QFont small = plain;
    small.setPixelSize(11);
    ui_->PortDevice->setFont(small);
    // The fonts are pixel-sized, but the font that stands in for the one the
    // form was drawn with may run wider.
    WidenCaptionsToText(this);

    // Picks by the user only: textActivated comes from the user's choice of
    // an item and from Enter in the edit field, never from code.
    connect(ui_->COMPortList, &QComboBox::textActivated, this, &TRS232Form::COMPortListChange);
    connect(ui_->BaudRateList, &QComboBox::textActivated, this, &TRS232Form::BaudRateListChange);
    connect(ui_->COMPortList, &QComboBox::currentIndexChanged, this, &TRS232Form::ShowPortDevice);
    connect(ui_->AutoDetect, &QPushButton::clicked, this, &TRS232Form::AutoDetectClick);
    connect(ui_->RS232OK, &QPushButton::clicked, this, &TRS232Form::RS232OKClick);
    connect(ui_->RS232Cancel, &QPushButton::clicked, this, &TRS232Form::RS232CancelClick);
    RS232Form = this;
}

TRS232Form::~TRS232Form() {
    if (RS232Form == this) RS232Form = nullptr;
}

void TRS232Form::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous()) FormShow();
}

// Enter in a list's edit field picks the typed item there; it must not also
// press OK, which would keep a typing error as "no port".
void TRS232Form::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    QWidget* focus = focusWidget();
    const bool inList =
        focus && (ui_->COMPortList->isAncestorOf(focus) || focus == ui_->COMPortList ||
                  ui_->BaudRateList->isAncestorOf(focus) || focus == ui_->BaudRateList);
    if (enter && inList) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

int TRS232Form::ChosenIndex(const QComboBox* list) {
    return list->findText(list->currentText(), Qt::MatchFixedString);
}

void TRS232Form::Select(QComboBox* list, int index) {
    list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
    if (list->currentIndex() < 0) list->setEditText(QString());
}

void TRS232Form::ShowPortDevice() {
    const int index = ui_->COMPortList->currentIndex();
    if (index < 0) {
        ShowPortDeviceText(QString());
        return;
    }
    const std::string device = ComPortDevice(index + 1);
    ShowPortDeviceText(device.empty() ? QString("no serial port")
                                      : QString::fromStdString(DescribeSerialDevice(device)));
}

// A USB cable's maker and product can be longer than the line has room for:
// the middle of the text gives way, and the whole of it stays the label's
// tooltip and accessible name.
void TRS232Form::ShowPortDeviceText(const QString& text) {
    QLabel* label = ui_->PortDevice;
    const QString shown =
        label->fontMetrics().elidedText(text, Qt::ElideMiddle, label->contentsRect().width());
    // The device names itself: its text is shown as it is, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(shown);
    // A tooltip that looks like markup would be shown as such.
    const QString tip = Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text) : text;
    label->setToolTip(shown == text ? QString() : tip);
    label->setAccessibleName(shown == text ? QString() : text);
}

void TRS232Form::FormShow() {
    if (Tarn) {
        // Signed int divisions truncate toward zero, as the placement rule asks.
        const QRect parent = Tarn->frameGeometry();
        const QRect own = frameGeometry();
        move(parent.x() + (parent.width() - own.width()) / 2,
             parent.y() + (parent.height() - own.height()) / 2);
    }
    Select(ui_->COMPortList, ComPortIndex);
    Select(ui_->BaudRateList, BaudIndex);
    ShowPortDevice();
}

void TRS232Form::COMPortListChange() {
    const int index = ChosenIndex(ui_->COMPortList);
    if (index < 0 || !SerialDrv) return; // typed text that is no port
    Select(ui_->COMPortList, index);
    if (!SelectComPort(*SerialDrv, index))
        ShowMessage("Error COM Port", "RS232", MessageIcon::None);
}

void TRS232Form::BaudRateListChange() {
    const int index = ChosenIndex(ui_->BaudRateList);
    if (index < 0 || !SerialDrv) return; // typed text that is no speed
    Select(ui_->BaudRateList, index);
    if (!SelectBaudRate(*SerialDrv, index))
        ShowMessage("Error Baud Rate", "RS232", MessageIcon::None);
}

void TRS232Form::AutoDetectClick() {
    if (!SerialDrv) return;
    ui_->AutoDetect->setEnabled(false);
    Select(ui_->COMPortList, DetectComPort(*SerialDrv));
    Select(ui_->BaudRateList, DetectBaudRate(*SerialDrv));
    ui_->AutoDetect->setEnabled(true);
}

void TRS232Form::RS232OKClick() {
    // Typed text that is no item counts as no selection.
    ComPortIndex = ChosenIndex(ui_->COMPortList);
    BaudIndex = ChosenIndex(ui_->BaudRateList);
    done(ModalResultOk);
}

void TRS232Form::RS232CancelClick() {
    done(ModalResultCancel);
}
