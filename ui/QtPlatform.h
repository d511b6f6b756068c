// The Qt side of the platform interfaces: real message boxes, and the wait
// hook that keeps the windows alive while an exchange blocks the thread.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

class QAction;
class QDialog;
class QWidget;

// While the wait hook runs, drops user input, close requests and timer events
// (a repeating timer's dropped tick comes again at its next interval), except
// the ticks of the timers allowed here: no click, key or timer handler can
// start a second exchange inside the first one. A close of the main window or
// its exit shortcut, while no modal dialog is open, is kept as a quit request.
// A dialog's close box or Escape is kept too, and carried out once the
// exchange is over and the dialog is the one the user works in again.
class TWaitEventFilter : public QObject {
  public:
    TWaitEventFilter();
    bool eventFilter(QObject* receiver, QEvent* event) override;
    void Allow(const QObject* timer) { allowed_.insert(timer); }
    void Forget(const QObject* timer) { allowed_.remove(timer); }
    void SetQuitTargets(QWidget* mainWindow, QAction* exitAction) {
        mainWindow_ = mainWindow;
        exitAction_ = exitAction;
    }
    QWidget* MainWindow() const { return mainWindow_; }
    bool active = false;

  private:
    enum class CloseKind { CloseBox, Escape };
    struct PendingClose {
        QPointer<QDialog> dialog;
        CloseKind kind;
    };

    bool AsksToQuit(QObject* receiver, QEvent* event) const;
    void RememberDialogClose(QObject* receiver, QEvent* event);
    void ForgetClosesOf(const QObject* dialog);
    void CarryOutPendingCloses();

    QSet<const QObject*> allowed_;
    QList<PendingClose> pendingCloses_;
    // Its ticks are dropped while an exchange waits, like every other timer's.
    QTimer pendingCloseTimer_;
    QPointer<QWidget> mainWindow_;
    QPointer<QAction> exitAction_;
};

// Installs the Qt message boxes, the wait hook and the Qt polling timers.
void InstallQtPlatform();
// True while an exchange waits and the wait hook keeps the windows alive.
bool WaitingOnStation();
// Lets a timer (such as the search animation's) tick while an exchange waits.
void AllowTimerDuringWaits(const QObject* timer);
void ForgetTimerDuringWaits(const QObject* timer);
// Closing this window or triggering this action while an exchange waits ends
// the program: the wait is abandoned, the port and the channel are closed and
// the message loop ends with status 0.
void QuitDuringWaitsFrom(QWidget* mainWindow, QAction* exitAction);
