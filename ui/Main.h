// The main window: the station list, "Browse ...", and the menu.
#pragma once

#include "link/SerialPortDriver.h"
#include "platform/StationList.h"

#include <QMainWindow>
#include <QTimer>
#include <memory>
#include <string>

namespace Ui {
class TTarn;
}
class QTreeWidgetItem;

class TTarn : public QMainWindow, public kestrel::StationListSink {
    Q_OBJECT
  public:
    explicit TTarn(QWidget* parent = nullptr);
    ~TTarn() override;

    // Event handlers, named after the control and the event.
    void FormCreate();
    void FormShow();
    void Timer1Timer();
    void ScanClick();
    void NetTreeDblClick();
    void SetRS232Click();
    void RunExitClick();
    void FormDestroy();

    // The station list, as the scan fills it.
    void DeleteAllRows() override;
    void AddRow(const kestrel::StationRow& row) override;
    void DeleteRow(int position) override;
    void InsertRow(int position, const kestrel::StationRow& row) override;

    Ui::TTarn* Form() const { return ui_.get(); }
    QTimer& Timer1() { return timer1_; }
    kestrel::TSerialPortDriver& SerialDrvComponent() { return serialDrv_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool ReadCurrentStationHeld();
    void ShowTableFullNote(const std::string& note);
    void CentreOnScreen();
    void ApplyFonts();

    std::unique_ptr<Ui::TTarn> ui_;
    // How the row that DeleteRow took out stood, for the row put in its place.
    struct ReplacedRow {
        int position = -1;
        bool current = false;
        bool selected = false;
    } replaced_;
    QTimer timer1_;
    kestrel::TSerialPortDriver serialDrv_;
};

extern TTarn* Tarn;
