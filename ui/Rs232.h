// The "RS232 Configuration" dialog: the serial port and speed, each applied
// (and the speed probed) as soon as it is picked; "OK" keeps the choices as
// ComPortIndex and BaudIndex, "Cancel" keeps the earlier indexes.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TRS232Form;
}

class TRS232Form : public QDialog {
    Q_OBJECT
  public:
    explicit TRS232Form(QWidget* parent = nullptr);
    ~TRS232Form() override;

    Ui::TRS232Form* Form() const { return ui_.get(); }

    // Event handlers, named after the control and the event.
    void FormShow();
    void COMPortListChange();
    void BaudRateListChange();
    void AutoDetectClick();
    void RS232OKClick();
    void RS232CancelClick();

  protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // The item index the list's text names, -1 when the text is no item.
    static int ChosenIndex(const class QComboBox* list);
    // Selects an item (-1: none) without raising the change event.
    static void Select(class QComboBox* list, int index);
    void ShowPortDevice();
    void ShowPortDeviceText(const QString& text);

    std::unique_ptr<Ui::TRS232Form> ui_;
};

extern TRS232Form* RS232Form;
