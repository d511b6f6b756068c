// The forms as the window system sees them, created as the program creates
// them: each dialog opened in turn is modal and names its parent window (the
// main window for the information and RS232 dialogs, the information dialog
// for the others, the dialog in front for a message box), asks for no
// minimize or maximize button, and a maximize or full-screen request leaves
// the program running and the dialog at its own size, still answering the
// user. Run offscreen, under X and under a Wayland compositor.
#include "platform/MessageBox.h"
#include "platform/RebootWait.h"
#include "station/StationTable.h"
#include "tests/support/FormTestMain.h"
#include "ui/Forms.h"
#include "ui/QtPlatform.h"
#include "ui_Passwd.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <memory>

namespace {

struct Opened {
    const char* name;
    QDialog* dialog;
    QWidget* parent;
};

// The dialogs in the order a user reaches them, each with its parent.
std::vector<Opened> DialogsOf(TForms& forms) {
    return {{"information", &forms.information, &forms.mainWindow},
            {"RS232", &forms.rs232Form, &forms.mainWindow},
            {"upgrade", &forms.upgradeForm, &forms.information},
            {"access control", &forms.netManager, &forms.information},
            {"password", &forms.passwdBox, &forms.information},
            {"reboot wait", &forms.reBoot, &forms.information}};
}

bool ShowsUnasked(const QWidget* dialog, Qt::WindowType button) {
    return dialog->windowFlags() & button;
}

// A platform commits a window's new state only when it paints it again.
void Repaint(QWidget* dialog) {
    dialog->update();
    if (QWindow* window = dialog->windowHandle()) window->requestUpdate();
    QTest::qWait(200);
}

} // namespace

class DialogWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void cleanupTestCase();

    void each_dialog_is_modal_over_its_parent_with_no_minimize_or_maximize_button();
    void message_box_is_modal_over_the_dialog_in_front();
    void message_box_shows_a_text_that_looks_like_markup_as_it_is();
    void maximize_and_full_screen_requests_leave_every_dialog_usable_at_its_size();

  private:
    // Shows the dialog as exec() would (it is modal) and stops what its
    // showing would start on a station.
    void Open(QDialog* dialog, QWidget* parent);
    void CheckMaximizeRefused(const char* name, QWidget* dialog);

    std::unique_ptr<kestrel::RecordingMessageBox> messages_;
    std::unique_ptr<TForms> forms_;
};

void DialogWindowTest::initTestCase() {
    InstallQtPlatform();
    // The station exchanges the forms' showings start find nothing to talk to.
    messages_ = std::make_unique<kestrel::RecordingMessageBox>();
    forms_ = std::make_unique<TForms>();
    forms_->mainWindow.Timer1().stop(); // no scan
    forms_->mainWindow.show();
    forms_->mainWindow.Timer1().stop();
    QVERIFY(QTest::qWaitForWindowExposed(&forms_->mainWindow));
}

void DialogWindowTest::cleanupTestCase() {
    forms_.reset();
    messages_.reset();
}

void DialogWindowTest::Open(QDialog* dialog, QWidget* parent) {
    if (parent != &forms_->mainWindow && !forms_->information.isVisible()) {
        forms_->information.show();
        QVERIFY(QTest::qWaitForWindowExposed(&forms_->information));
    }
    dialog->show();
    forms_->reBoot.Timer1().stop();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
}

void DialogWindowTest::each_dialog_is_modal_over_its_parent_with_no_minimize_or_maximize_button() {
    for (const Opened& opened : DialogsOf(*forms_)) {
        Open(opened.dialog, opened.parent);
        QVERIFY2(opened.dialog->parentWidget() == opened.parent, opened.name);
        QVERIFY2(opened.dialog->windowHandle()->transientParent() == opened.parent->windowHandle(),
                 opened.name);
        QVERIFY2(opened.dialog->isModal(), opened.name);
        QCOMPARE(opened.dialog->windowModality(), Qt::ApplicationModal);
        QVERIFY2(QApplication::activeModalWidget() == opened.dialog, opened.name);
        QVERIFY2(opened.dialog->windowFlags() & Qt::Dialog, opened.name);
        QVERIFY2(!ShowsUnasked(opened.dialog, Qt::WindowMinimizeButtonHint), opened.name);
        QVERIFY2(!ShowsUnasked(opened.dialog, Qt::WindowMaximizeButtonHint), opened.name);
        const bool closeBox = opened.dialog != &forms_->reBoot;
        QVERIFY2(ShowsUnasked(opened.dialog, Qt::WindowCloseButtonHint) == closeBox, opened.name);
        opened.dialog->hide();
    }
    forms_->information.hide();
}

void DialogWindowTest::message_box_is_modal_over_the_dialog_in_front() {
    // The real message boxes, not the recording ones.
    messages_.reset();
    QPointer<QWidget> seenParent;
    QWindow* seenTransientParent = nullptr;
    Qt::WindowModality seenModality = Qt::NonModal;
    bool maximizeRefused = false;
    QObject scope;
    const auto inspectBox = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        QVERIFY(QTest::qWaitForWindowExposed(box));
        seenParent = box->parentWidget();
        seenTransientParent = box->windowHandle()->transientParent();
        seenModality = box->windowModality();
        CheckMaximizeRefused("message box", box);
        maximizeRefused = !QTest::currentTestFailed();
        box->accept();
    };
    for (QWidget* front :
         {static_cast<QWidget*>(&forms_->passwdBox), static_cast<QWidget*>(&forms_->mainWindow)}) {
        if (front != &forms_->mainWindow) Open(&forms_->passwdBox, &forms_->information);
        seenParent = nullptr;
        maximizeRefused = false;
        QTimer::singleShot(50, &scope, inspectBox);
        kestrel::ShowMessage("No Response", "Password", kestrel::MessageIcon::None);
        QCOMPARE(seenParent.data(), front);
        QCOMPARE(seenTransientParent, front->windowHandle());
        QCOMPARE(seenModality, Qt::ApplicationModal);
        QVERIFY(maximizeRefused);
        forms_->passwdBox.hide();
        forms_->information.hide();
    }
    messages_ = std::make_unique<kestrel::RecordingMessageBox>();
}

// A lock's holder name and a station's texts reach message boxes: whatever
// they look like, the box shows their characters.
void DialogWindowTest::message_box_shows_a_text_that_looks_like_markup_as_it_is() {
    messages_.reset(); // the real message boxes
    const QString text =
        "The station 02-4B-53-00-00-01 is in use by <b>kestrelctl</b> (process 12).";
    QString seenText;
    Qt::TextFormat seenFormat = Qt::AutoText;
    QObject scope;
    QTimer::singleShot(50, &scope, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        seenText = box->text();
        seenFormat = box->textFormat();
        box->accept();
    });
    kestrel::ShowMessage(text.toStdString(), "Information", kestrel::MessageIcon::Warning);
    QCOMPARE(seenText, text);
    QCOMPARE(seenFormat, Qt::PlainText);
    messages_ = std::make_unique<kestrel::RecordingMessageBox>();
}

void DialogWindowTest::CheckMaximizeRefused(const char* name, QWidget* dialog) {
    const QSize own = dialog->size();
    for (const Qt::WindowState request : {Qt::WindowMaximized, Qt::WindowFullScreen}) {
        dialog->windowHandle()->setWindowStates(request);
        Repaint(dialog);
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return !(dialog->windowState() & request) && dialog->size() == own &&
                                dialog->isVisible();
                     },
                     3000),
                 qPrintable(QString("%1: state %2, size %3x%4, own %5x%6, visible %7")
                                .arg(name)
                                .arg(int(dialog->windowState()))
                                .arg(dialog->width())
                                .arg(dialog->height())
                                .arg(own.width())
                                .arg(own.height())
                                .arg(dialog->isVisible())));
        Repaint(dialog);
        QVERIFY2(dialog->isVisible() && dialog->isEnabled(), name);
        QCOMPARE(dialog->size(), own);
    }
}

void DialogWindowTest::maximize_and_full_screen_requests_leave_every_dialog_usable_at_its_size() {
    for (const Opened& opened : DialogsOf(*forms_)) {
        Open(opened.dialog, opened.parent);
        CheckMaximizeRefused(opened.name, opened.dialog);
        if (QTest::currentTestFailed()) return;
        opened.dialog->hide();
    }
    // Still answering the user: the password dialog's "Cancel" closes it.
    Open(&forms_->passwdBox, &forms_->information);
    CheckMaximizeRefused("password", &forms_->passwdBox);
    QTest::mouseClick(forms_->passwdBox.Form()->PasswdCancel, Qt::LeftButton);
    QVERIFY(!forms_->passwdBox.isVisible());
    QCOMPARE(forms_->passwdBox.result(), kestrel::ModalResultCancel);
    forms_->information.hide();
    // The main window is a window of its own: it may be maximized.
    QVERIFY(forms_->mainWindow.isVisible());
}

int main(int argc, char** argv) {
    return kestrel::test::RunFormTest<DialogWindowTest>(argc, argv);
}

#include "DialogWindowTest.moc"
