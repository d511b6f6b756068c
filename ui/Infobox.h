// The "Information" dialog: one station's firmware information, configuration
// and access-control status, the session password, and the buttons that start
// every operation on the station.
#pragma once

#include <QButtonGroup>
#include <QDialog>
#include <memory>
#include <string>

namespace Ui {
class Tinformation;
}

inline constexpr const char* InformationTitle = "Information";

class Tinformation : public QDialog {
    Q_OBJECT
  public:
    explicit Tinformation(QWidget* parent = nullptr);
    ~Tinformation() override;

    Ui::Tinformation* Form() const { return ui_.get(); }

    // Event handlers, named after the control and the event.
    void FormShow();
    void PasswordChange();
    void UpdateClick();
    void DoUpgradeClick();
    void AccessEditClick();
    void ChPasswdClick();

    // Fills the fields from CurrentConfig and CurrentFirmwareInfo; no exchange.
    void ShowRecords();
    void ShowAccessStatus(const std::string& status);

    // The selected network type item, -1 for none.
    int NetworkTypeIndex() const;
    // The position of the channel chosen in infoCH, -1 when its text is not one of the items.
    int ChannelIndex() const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void CentreOverMainWindow();
    void ApplyEnablingRule();
    void SetStationButtonsEnabled(bool enabled);
    void SelectNetworkType(int item);
    void FitToValues();
    void RefreshStationRow();
    void SizeForFont();

    std::unique_ptr<Ui::Tinformation> ui_;
    QButtonGroup networkTypeItems_;
};

extern Tinformation* information;
