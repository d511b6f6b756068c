// The "Change Password" dialog: proves the old password with a session and
// sets the new one on the current station.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TPasswdBox;
}

class TPasswdBox : public QDialog {
    Q_OBJECT
  public:
    explicit TPasswdBox(QWidget* parent = nullptr);
    ~TPasswdBox() override;

    Ui::TPasswdBox* Form() const { return ui_.get(); }

    // Event handlers, named after the control and the event.
    void FormShow();
    void PasswdOKClick();
    void PasswdCancelClick();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    std::unique_ptr<Ui::TPasswdBox> ui_;
};

extern TPasswdBox* PasswdBox;
