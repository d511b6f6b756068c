// The "Access Control" dialog: the station's access-control list and mode.
// Every change goes to the station at once; "OK" stores them and restarts
// the station, "Cancel" restarts it without storing.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TNetManager;
}

class TNetManager : public QDialog {
    Q_OBJECT
  public:
    explicit TNetManager(QWidget* parent = nullptr);
    ~TNetManager() override;

    Ui::TNetManager* Form() const { return ui_.get(); }

    // Event handlers, named after the control and the event.
    void FormShow();
    void SelectNodeChange();
    void AddNodeClick();
    void DelNodeClick();
    void FilterViewChange();
    void FilterViewEnter();
    void FilterViewExit();
    void IncludeModeClick();
    void ExcludeModeClick();
    void NetOKClick();
    void NetCancelClick();

    // Escape and the close box: as "Cancel" once a change has gone to the
    // station, so that nothing stays active on it that was never stored;
    // with no change sent they close the dialog and send nothing.
    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void CentreOverInformation();
    void FillStationChoices();
    void ListAccessTable();

    std::unique_ptr<Ui::TNetManager> ui_;
    // An address or mode command went to the station in this showing.
    bool changeSent_ = false;
};

extern TNetManager* NetManager;
