// Every caption and every shown value of every form has the room its text
// needs, at the font resolution the test runs with (QT_FONT_DPI with the
// desktop's scaling off, so that fonts grow while the forms' pixels stay):
// nothing is cut by its own widget, by its parent's edge or by a neighbour
// drawn over it.
#include "platform/MessageBox.h"
#include "station/SharedState.h"
#include "tests/support/FormTestMain.h"
#include "ui/Boot.h"
#include "ui/Firmware.h"
#include "ui/Infobox.h"
#include "ui/Main.h"
#include "ui/Passwd.h"
#include "ui/Rs232.h"
#include "ui/Web.h"
#include "ui_Infobox.h"
#include "ui_Rs232.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <memory>

using namespace kestrel;

namespace {

// The text as drawn: a mnemonic's "&" takes no room, "&&" shows one "&".
QString DrawnText(QString text) {
    text.replace("&&", QString(QChar(0x1)));
    text.remove('&');
    text.replace(QChar(0x1), '&');
    return text;
}

// Where the widget draws its text, in its own coordinates; empty for a widget
// that shows no text.
QRect TextRoom(const QWidget* widget, QString* text) {
    QStyle* style = widget->style();
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        *text = label->text();
        QRect room = label->contentsRect().adjusted(label->margin(), label->margin(),
                                                    -label->margin(), -label->margin());
        if (label->indent() > 0) room.adjust(label->indent(), 0, 0, 0);
        return room;
    }
    if (const auto* box = qobject_cast<const QGroupBox*>(widget)) {
        *text = box->title();
        QStyleOptionGroupBox option;
        option.initFrom(box);
        option.text = box->title();
        option.textAlignment = box->alignment();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        option.lineWidth = 1;
        // The label's place follows from the text's width: what lies outside
        // the box is not drawn.
        const QRect label =
            style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
        return label.intersected(box->rect());
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        *text = button->text();
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        QStyle::SubElement contents = QStyle::SE_PushButtonContents;
        if (qobject_cast<const QRadioButton*>(button)) contents = QStyle::SE_RadioButtonContents;
        if (qobject_cast<const QCheckBox*>(button)) contents = QStyle::SE_CheckBoxContents;
        return style->subElementRect(contents, &option, button);
    }
    return {};
}

Qt::Alignment AlignmentOf(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->alignment();
    if (qobject_cast<const QPushButton*>(widget)) return Qt::AlignCenter;
    return Qt::AlignLeft | Qt::AlignVCenter;
}

// "name: why" for every text of the form that does not get the room it needs.
QStringList CutTexts(QWidget* form) {
    QStringList cuts;
    const QList<QWidget*> widgets = form->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (!widget->isVisibleTo(form)) continue;
        QString text;
        const QRect room = TextRoom(widget, &text);
        text = DrawnText(text);
        if (text.isEmpty()) continue;
        const QString name = widget->objectName() + " \"" + text + "\"";
        const QFontMetrics metrics = widget->fontMetrics();
        const int width = metrics.horizontalAdvance(text);
        if (width > room.width())
            cuts << QString("%1: %2 pixels wide in %3").arg(name).arg(width).arg(room.width());
        if (metrics.height() > room.height())
            cuts << QString("%1: %2 pixels high in %3")
                        .arg(name)
                        .arg(metrics.height())
                        .arg(room.height());
        QWidget* parent = widget->parentWidget();
        if (parent && !parent->rect().contains(widget->geometry()))
            cuts << QString("%1: reaches past the edge of %2").arg(name, parent->objectName());
        // A neighbour stacked over the text hides part of it.
        if (!parent) continue;
        const QRect drawn =
            QStyle::alignedRect(widget->layoutDirection(), AlignmentOf(widget),
                                QSize(std::min(width, room.width()), metrics.height()), room)
                .translated(widget->pos());
        const QObjectList stack = parent->children();
        for (qsizetype above = stack.indexOf(widget) + 1; above < stack.size(); ++above) {
            auto* sibling = qobject_cast<QWidget*>(stack[above]);
            if (sibling && sibling->isVisibleTo(form) && sibling->geometry().intersects(drawn))
                cuts << QString("%1: covered by %2").arg(name, sibling->objectName());
        }
    }
    return cuts;
}

// Lays the form out as it is shown, without showing it (showing starts
// exchanges with a station).
void LayOut(QWidget* form) {
    form->ensurePolished();
    for (QWidget* child : form->findChildren<QWidget*>())
        child->ensurePolished();
    if (form->layout()) form->layout()->activate();
    for (QLayout* layout : form->findChildren<QLayout*>())
        layout->activate();
}

void Fill(char* field, size_t size, char c) {
    std::memset(field, c, size - 1);
    field[size - 1] = '\0';
}

} // namespace

class FormFitTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void cleanupTestCase() {
        while (!forms_.empty())
            forms_.pop_back(); // the dialogs before the main window
        messages_.reset();
    }
    void every_caption_of_every_form_fits();
    void information_values_of_the_longest_kind_fit();
    void serial_port_device_text_fits();

  private:
    std::unique_ptr<RecordingMessageBox> messages_;
    std::vector<std::unique_ptr<QWidget>> forms_;
};

void FormFitTest::initTestCase() {
    const int dpi = qEnvironmentVariableIntValue("QT_FONT_DPI");
    if (dpi > 0) QCOMPARE(QApplication::primaryScreen()->logicalDotsPerInchX(), double(dpi));
    qInfo("fonts at %g dpi", QApplication::primaryScreen()->logicalDotsPerInchX());
    messages_ = std::make_unique<RecordingMessageBox>();
    forms_.emplace_back(new TTarn);
    forms_.emplace_back(new Tinformation);
    forms_.emplace_back(new TUpgradeForm);
    forms_.emplace_back(new TRS232Form);
    forms_.emplace_back(new TNetManager);
    forms_.emplace_back(new TPasswdBox);
    forms_.emplace_back(new TReBoot);
}

void FormFitTest::every_caption_of_every_form_fits() {
    QStringList cuts;
    for (const auto& form : forms_) {
        LayOut(form.get());
        for (const QString& cut : CutTexts(form.get()))
            cuts << form->objectName() + "/" + cut;
    }
    QVERIFY2(cuts.isEmpty(), qPrintable(cuts.join("\n")));
}

void FormFitTest::information_values_of_the_longest_kind_fit() {
    Fill(CurrentFirmwareInfo.manufacturer, sizeof CurrentFirmwareInfo.manufacturer, 'W');
    Fill(CurrentFirmwareInfo.product, sizeof CurrentFirmwareInfo.product, 'M');
    Fill(CurrentFirmwareInfo.model, sizeof CurrentFirmwareInfo.model, 'W');
    const char version[] = {char(0xFF), '.', char(0xFF)};
    std::memcpy(CurrentFirmwareInfo.version, version, sizeof version);
    std::strcpy(CurrentConfig.addressText, "FF-FF-FF-FF-FF-FF");
    information->ShowRecords();
    information->ShowAccessStatus("Current Status : 2147483647 computers allowed");
    LayOut(information);
    const QStringList cuts = CutTexts(information);
    QVERIFY2(cuts.isEmpty(), qPrintable(cuts.join("\n")));
}

void FormFitTest::serial_port_device_text_fits() {
    // A USB cable's maker and product as long as sysfs may give them.
    const QString path = "/dev/serial/by-id/usb-Future_Technology_Devices_International_Ltd_"
                         "FT232R_USB_UART_A50285BI-if00-port0";
    qputenv("KESTREL_COM1", path.toUtf8());
    ComPortIndex = 0;
    TRS232Form* dialog = RS232Form;
    dialog->show();
    QLabel* device = dialog->Form()->PortDevice;
    const QStringList cuts = CutTexts(dialog);
    QVERIFY2(cuts.isEmpty(), qPrintable(cuts.join("\n")));
    QVERIFY(device->text().startsWith("/dev/"));
    QCOMPARE(device->accessibleName(), path + " (not present)");
    QCOMPARE(device->toolTip(), path + " (not present)");
    dialog->hide();
}

int main(int argc, char** argv) {
    return kestrel::test::RunFormTest<FormFitTest>(argc, argv);
}

#include "FormFitTest.moc"
