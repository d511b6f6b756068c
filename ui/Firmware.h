// The "Firmware Upgrade" dialog: picks an image file, checks its CRC-16 and
// drives the station's transfer with a one-second timer that ticks from
// program start. It ends itself with modal result 1 when a transfer ends;
// while one runs, neither its close box nor Escape closes it.
#pragma once

#include <QDialog>
#include <QFileDialog>
#include <QTimer>
#include <cstdio>
#include <memory>

namespace kestrel {
class StationExchange;
}

namespace Ui {
class TUpgradeForm;
}

class TProgressBarSink;

class TUpgradeForm : public QDialog {
    Q_OBJECT
  public:
    explicit TUpgradeForm(QWidget* parent = nullptr);
    ~TUpgradeForm() override;

    Ui::TUpgradeForm* Form() const { return ui_.get(); }
    QTimer& Timer1() { return timer1_; }
    QFileDialog& FindFileName() { return findFileName_; }

    void FormShow();
    void DoFindFileNameClick();
    void ExecutionClick();
    void Timer1Timer();

    // A running transfer ends only by itself (finished, refused or silent):
    // closing the dialog would let its caller query the station in the middle
    // of it, and those queries would swallow the station's block requests.
    void reject() override;

    // Whether the last transfer ended with the station's "finished".
    bool Upgraded() const { return upgraded_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void CloseImageFile();

    std::unique_ptr<Ui::TUpgradeForm> ui_;
    std::unique_ptr<TProgressBarSink> progress_;
    QFileDialog findFileName_;
    QTimer timer1_;
    // The open image file while a transfer runs.
    std::FILE* imageFile_ = nullptr;
    // The station, held while a transfer runs.
    std::unique_ptr<kestrel::StationExchange> transferHold_;
    bool upgraded_ = false;
};

extern TUpgradeForm* UpgradeForm;
