/*
 * Runs the access-control dialog: a non-spontaneous show calls FormShow, which reads the station's
 * mode and list into the radio buttons and list view and fills the address choices from the last
 * scan. Each handler that talks to the station builds a StationExchange first and stops if it
 * tests false. Add, Delete and the mode buttons send their change at once and set changeSent_. OK
 * stores the settings and records the edit in the history; Cancel, and Escape after a change,
 * restart the station without storing.
 */
#include "ui/Web.h"

#include "ui_Web.h"

#include "platform/RebootWait.h"
#include "station/AccessControl.h"
#include "station/StationLocking.h"
#include "station/StationTable.h"
#include "ui/DialogFrame.h"
#include "ui/FormFit.h"
#include "ui/Infobox.h"
#include "ui/WindowHistory.h"

#include <QShowEvent>
#include <QValidator>
#include <algorithm>

// Points at the most recently constructed dialog; a destroyed dialog clears it only if it is still
// the one pointed at.
TNetManager* NetManager = nullptr;

using namespace kestrel;

namespace {
constexpr const char* AccessTitle = "Access Control";
} // namespace

namespace {

// Shows typed letters as capitals: the station lists addresses in upper case.
class UpperCaseValidator : public QValidator {
  public:
    using QValidator::QValidator;
    // Rewrites the text in place and accepts any input, so typing is never refused, only
    // capitalised.
    State validate(QString& input, int&) const override {
        input = input.toUpper();
        return Acceptable;
    }
};

} // namespace

TNetManager::TNetManager(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::TNetManager>()) {
    ui_->setupUi(this);
    MakeDialogFrame(this);
    // Drawn at 120 dpi, as the information dialog.
    ScaleToFontDpi(this, 120);
    WidenCaptionsToText(this);
    ui_->FilterView->setColumnWidth(0, 150);

    // Marking a button that was not marked runs its handler, whether the user
    // or FormShow marks it; marking the marked one does nothing.
    connect(ui_->IncludeMode, &QRadioButton::toggled, this, [this](bool on) {
        // toggled fires for the button turned off as well; checking for on sends exactly one mode
        // command per change.
        if (on) IncludeModeClick();
    });
    connect(ui_->ExcludeMode, &QRadioButton::toggled, this, [this](bool on) {
        if (on) ExcludeModeClick();
    });
    connect(ui_->SelectNode, &QComboBox::editTextChanged, this, &TNetManager::SelectNodeChange);
    connect(ui_->AddNode, &QPushButton::clicked, this, &TNetManager::AddNodeClick);
    connect(ui_->DelNode, &QPushButton::clicked, this, &TNetManager::DelNodeClick);
    connect(ui_->FilterView, &QTreeWidget::itemSelectionChanged, this,
            &TNetManager::FilterViewChange);
    connect(ui_->FilterView, &QTreeWidget::currentItemChanged, this,
            &TNetManager::FilterViewChange);
    // The filter below turns the list's focus changes into FilterViewEnter and FilterViewExit.
    ui_->FilterView->installEventFilter(this);
    connect(ui_->NetOK, &QPushButton::clicked, this, &TNetManager::NetOKClick);
    connect(ui_->NetCancel, &QPushButton::clicked, this, &TNetManager::NetCancelClick);
    NetManager = this;
}

TNetManager::~TNetManager() {
    if (NetManager == this) NetManager = nullptr;
}

void TNetManager::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only a show requested by the program refills the dialog; one from the window system, such as
    // a restore, leaves the form untouched.
    if (!event->spontaneous()) FormShow();
}

bool TNetManager::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->FilterView) {
        if (event->type() == QEvent::FocusIn) FilterViewEnter();
        if (event->type() == QEvent::FocusOut) FilterViewExit();
    }
    // The event is passed on, so the list still handles its own focus.
    return QDialog::eventFilter(watched, event);
}

void TNetManager::CentreOverInformation() {
    if (!information) return;
    // Signed int divisions truncate toward zero, as the placement rule asks.
    const QRect parent = information->frameGeometry();
    const QRect own = frameGeometry();
    // For example, a 401-wide parent at x 100 and a 250-wide dialog give 100 + 151 / 2 = 175; a
    // 501-wide dialog over a 400-wide parent gives 100 - 50 = 50.
    move(parent.x() + (parent.width() - own.width()) / 2,
         parent.y() + (parent.height() - own.height()) / 2);
}

void TNetManager::FormShow() {
    changeSent_ = false;
    CentreOverInformation();
    // Set once, on the first showing; the combo box is the validator's parent.
    if (!ui_->SelectNode->validator())
        ui_->SelectNode->setValidator(new UpperCaseValidator(ui_->SelectNode));
    const StationExchange exchange(AccessTitle);
    if (!exchange) return;
    AccessMode mode;
    // Returning here leaves the buttons, the choices and the list as they were.
    if (!QueryAccessMode(mode)) return;
    (mode == AccessMode::Include ? ui_->IncludeMode : ui_->ExcludeMode)->setChecked(true);
    // The station's own mode echoed back changes nothing on it.
    changeSent_ = false;
    // Add waits for text in the choice box and Delete for the list to take focus.
    ui_->AddNode->setEnabled(false);
    ui_->DelNode->setEnabled(false);
    FillStationChoices();
    // The view's rows follow AccessTable's order, so a row index is also the table index that
    // DelNodeClick passes on.
    ui_->FilterView->clear();
    ReadAccessList(AccessTable);
    ListAccessTable();
}

// Every station of the last scan but the one being edited.
void TNetManager::FillStationChoices() {
    QComboBox* choices = ui_->SelectNode;
    // The blocker keeps clearing and filling the box from calling SelectNodeChange.
    const QSignalBlocker quiet(choices);
    choices->clear();
    // A negative count lists nothing, and no row past the table is read.
    const int rows = std::clamp(StationTable.StationCount, 0, StationTableRows);
    for (int row = 0; row < rows; ++row) {
        if (row == StationTable.CurrentStation) continue;
        const MacAddress address =
            StationTable.identities[static_cast<size_t>(row)].StationAddress();
        choices->addItem(QString::fromStdString(AccessEntryText(address)));
    }
    choices->setEditText(QString());
}

void TNetManager::ListAccessTable() {
    for (int index = 0; index < AccessTable.count; ++index) {
        auto* row = new QTreeWidgetItem(QStringList{QString::fromLatin1(AccessTable.Entry(index))});
        ui_->FilterView->addTopLevelItem(row);
    }
}

void TNetManager::SelectNodeChange() {
    // Add is enabled as soon as the box holds text; only FormShow disables it again.
    if (!ui_->SelectNode->currentText().isEmpty()) ui_->AddNode->setEnabled(true);
}

void TNetManager::AddNodeClick() {
    const QString text = ui_->SelectNode->currentText();
    const StationExchange exchange(AccessTitle);
    if (!exchange) return;
    const AccessChange change = AddAccessEntry(AccessTable, text.toLatin1().toStdString());
    // Any result but NotSent counts as a change that reached the station, so Cancel will restart
    // it; only Done adds the row.
    if (change != AccessChange::NotSent) changeSent_ = true;
    if (change == AccessChange::Done)
        ui_->FilterView->addTopLevelItem(new QTreeWidgetItem(QStringList{text}));
}

void TNetManager::DelNodeClick() {
    // Read before the exchange; FilterViewExit refreshed it when the click took focus from the
    // list.
    const int row = SelectedEntry;
    const StationExchange exchange(AccessTitle);
    if (!exchange) return;
    const AccessChange change = DeleteAccessEntry(AccessTable, row);
    if (change != AccessChange::NotSent) changeSent_ = true;
    if (change != AccessChange::Done) return;
    // The view row is removed only when the table entry was, keeping the two in step.
    delete ui_->FilterView->takeTopLevelItem(row);
    ui_->DelNode->setEnabled(false);
}

void TNetManager::FilterViewChange() {
    const QList<QTreeWidgetItem*> selected = ui_->FilterView->selectedItems();
    // No selection gives -1; otherwise the first selected row's index.
    SelectedEntry =
        selected.isEmpty() ? -1 : ui_->FilterView->indexOfTopLevelItem(selected.first());
}

void TNetManager::FilterViewEnter() {
    // Delete is enabled on focus, before any row need be selected.
    ui_->DelNode->setEnabled(true);
}

void TNetManager::FilterViewExit() {
    // Clicking Delete takes focus from the list first, so SelectedEntry is current when
    // DelNodeClick reads it.
    FilterViewChange();
}

void TNetManager::IncludeModeClick() {
    const StationExchange exchange(AccessTitle);
    if (!exchange) return;
    SetAccessMode(AccessMode::Include);
    changeSent_ = true;
}

void TNetManager::ExcludeModeClick() {
    const StationExchange exchange(AccessTitle);
    if (!exchange) return;
    SetAccessMode(AccessMode::Exclude);
    changeSent_ = true;
}

void TNetManager::NetOKClick() {
    const StationExchange exchange(AccessTitle);
    // A failed exchange or store keeps the dialog open; the history is written only after the
    // settings are stored.
    if (exchange && StoreAccessSettings()) {
        RecordWindowAccessEdit(
            ui_->IncludeMode->isChecked() ? AccessMode::Include : AccessMode::Exclude, AccessTable);
        done(ModalResultOk);
    }
}

void TNetManager::reject() {
    if (changeSent_)
        NetCancelClick();
    else
        QDialog::reject();
}

void TNetManager::NetCancelClick() {
    {
        const StationExchange exchange(AccessTitle);
        // The inner scope ends the exchange before done() closes the dialog, which happens whether
        // or not the restart was sent.
        if (exchange) RestartWithoutStoring();
    }
    done(ModalResultCancel);
}
