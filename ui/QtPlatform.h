// The Qt side of the platform interfaces: real message boxes, and the wait
// hook that keeps the windows alive while an exchange blocks the thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>

class QAction;
class QWidget;

// While the wait hook runs, drops user input, close requests and timer events
// (a repeating timer's dropped tick comes again at its next interval), except
// the ticks of the timers allowed here: no click, key or timer handler can
// start a second exchange inside the first one. A close of the main window or
// its exit shortcut, while no modal dialog is open, is kept as a quit request.
class TWaitEventFilter : public QObject {
  public:
    bool eventFilter(QObject* receiver, QEvent* event) override;
    void Allow(const QObject* timer) { allowed_.insert(timer); }
    void Forget(const QObject* timer) { allowed_.remove(timer); }
    void SetQuitTargets(QWidget* mainWindow, QAction* exitAction) {
        mainWindow_ = mainWindow;
        exitAction_ = exitAction;
    }
    bool active = false;

  private:
    bool AsksToQuit(QObject* receiver, QEvent* event) const;

    QSet<const QObject*> allowed_;
    QPointer<QWidget> mainWindow_;
    QPointer<QAction> exitAction_;
};

// Installs the Qt message boxes, the wait hook and the Qt polling timers.
void InstallQtPlatform();
// Lets a timer (such as the search animation's) tick while an exchange waits.
void AllowTimerDuringWaits(const QObject* timer);
// Closing this window or triggering this action while an exchange waits ends
// the program: the wait is abandoned, the port and the channel are closed and
// the message loop ends with status 0.
void QuitDuringWaitsFrom(QWidget* mainWindow, QAction* exitAction);
