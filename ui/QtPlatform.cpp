#include "ui/QtPlatform.h"

#include "link/LinkLayer.h"
#include "platform/MessageBox.h"
#include "platform/PollTimer.h"
#include "platform/Wait.h"
#include "ui/DialogFrame.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace {

class TQtMessageBox : public kestrel::MessageBoxSink {
  public:
    void Show(const std::string& text, const std::string& title,
              kestrel::MessageIcon icon) override {
        // The exchange that failed was abandoned because the user quit.
        if (kestrel::QuitRequested()) return;
        QMessageBox box(IconOf(icon), QString::fromStdString(title), QString::fromStdString(text),
                        QMessageBox::Ok, OwnerWindow());
        // Station texts and a lock's holder name may be part of it: never markup.
        box.setTextFormat(Qt::PlainText);
        kestrel::MakeDialogFrame(&box);
        kestrel::FitMessageBoxToTitle(box, box.parentWidget());
        box.setDefaultButton(QMessageBox::Ok);
        box.exec();
    }

  private:
    // The window the user works in: the modal dialog in front, else the main
    // window. The box is kept over it, modal, and placed over it.
    static QWidget* OwnerWindow();
    static QMessageBox::Icon IconOf(kestrel::MessageIcon icon) {
        switch (icon) {
        case kestrel::MessageIcon::Error:
            return QMessageBox::Critical;
        case kestrel::MessageIcon::Warning:
            return QMessageBox::Warning;
        case kestrel::MessageIcon::Question:
            return QMessageBox::Question;
        case kestrel::MessageIcon::None:
            break;
        }
        return QMessageBox::NoIcon;
    }
};

TWaitEventFilter* waitFilter = nullptr;

QWidget* TQtMessageBox::OwnerWindow() {
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    return waitFilter ? waitFilter->MainWindow() : nullptr;
}

// Polling timers of the serial component on the event loop.
class TQtPollTimer : public kestrel::PollTimer {
  public:
    TQtPollTimer() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Fire(); });
    }
    void Start(int intervalMs, std::function<void()> callback) override {
        callback_ = std::move(callback);
        timer_.start(intervalMs);
    }
    void Stop() override { timer_.stop(); }
    bool Running() const override { return timer_.isActive(); }

  private:
    void Fire() {
        if (callback_) callback_();
    }
    QTimer timer_;
    std::function<void()> callback_;
};

bool quitHandled = false;

// The waits return at once from now on; with the links closed the exchange
// sends and reads nothing more on its way out, and the message loop ends
// when it has unwound.
void QuitAfterWait() {
    quitHandled = true;
    kestrel::CloseLinks();
    QCoreApplication::exit(0);
}

// One pass over what is pending, never a loop until nothing is: events that
// the filter drops (a view's zero-interval layout timer) come straight back
// and would keep the pass busy for as long as it may run.
void RunQtWaitHook() {
    waitFilter->active = true;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    waitFilter->active = false;
    if (kestrel::QuitRequested() && !quitHandled) QuitAfterWait();
}

// The dialog whose own window the event was sent to: the dialog itself, or
// the platform window that a close box's request reaches first.
QDialog* DialogWindowOf(QObject* receiver) {
    if (receiver->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(receiver);
        return widget->isWindow() ? qobject_cast<QDialog*>(widget) : nullptr;
    }
    if (!receiver->isWindowType()) return nullptr;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->windowHandle() == receiver) return qobject_cast<QDialog*>(window);
    return nullptr;
}

} // namespace

TWaitEventFilter::TWaitEventFilter() {
    pendingCloseTimer_.setInterval(10);
    connect(&pendingCloseTimer_, &QTimer::timeout, this, &TWaitEventFilter::CarryOutPendingCloses);
}

void TWaitEventFilter::RememberDialogClose(QObject* receiver, QEvent* event) {
    QDialog* dialog = nullptr;
    CloseKind kind = CloseKind::CloseBox;
    if (event->type() == QEvent::Close) {
        dialog = DialogWindowOf(receiver);
    } else if (event->type() == QEvent::KeyPress && receiver->isWidgetType() &&
               static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel)) {
        // Escape in any control of the dialog, as QDialog takes it when the
        // control leaves it alone; a popup list is a window of its own.
        dialog = qobject_cast<QDialog*>(static_cast<QWidget*>(receiver)->window());
        kind = CloseKind::Escape;
    }
    if (!dialog || !dialog->isVisible()) return;
    for (const PendingClose& pending : pendingCloses_)
        if (pending.dialog == dialog) return;
    pendingCloses_.append({dialog, kind});
    pendingCloseTimer_.start();
}

void TWaitEventFilter::ForgetClosesOf(const QObject* dialog) {
    pendingCloses_.removeIf([dialog](const PendingClose& pending) {
        return !pending.dialog || pending.dialog == dialog;
    });
    if (pendingCloses_.isEmpty()) pendingCloseTimer_.stop();
}

// Runs outside every wait (the timer's ticks are dropped during them). A
// dialog with another modal window over it, such as the reboot wait that its
// own handler opened, keeps its request until it is the top one again.
void TWaitEventFilter::CarryOutPendingCloses() {
    const QList<PendingClose> pending = pendingCloses_;
    for (const PendingClose& close : pending) {
        QDialog* dialog = close.dialog;
        if (!dialog || !dialog->isVisible()) {
            ForgetClosesOf(dialog);
            continue;
        }
        if (QApplication::activeModalWidget() != dialog) continue;
        ForgetClosesOf(dialog);
        // The dialog's own rules apply as if the request came now: the
        // upgrade dialog still refuses while a transfer runs.
        if (close.kind == CloseKind::CloseBox)
            dialog->close();
        else
            dialog->reject();
    }
}

bool TWaitEventFilter::AsksToQuit(QObject* receiver, QEvent* event) const {
    if (!mainWindow_ || QApplication::activeModalWidget()) return false;
    switch (event->type()) {
    case QEvent::Close:
        // The close box's request reaches the window's platform window first.
        return receiver == mainWindow_ || receiver == mainWindow_->windowHandle();
    case QEvent::Shortcut:
        return exitAction_ && receiver == exitAction_;
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride: {
        if (!exitAction_ || !exitAction_->isEnabled() || !receiver->isWidgetType()) return false;
        const auto* widget = static_cast<QWidget*>(receiver);
        const auto* key = static_cast<QKeyEvent*>(event);
        return widget->window() == mainWindow_ &&
               QKeySequence(key->keyCombination()) == exitAction_->shortcut();
    }
    default:
        return false;
    }
}

bool TWaitEventFilter::eventFilter(QObject* receiver, QEvent* event) {
    // A dialog that went away has nothing left to close; shown again, it
    // must not close at once.
    if (event->type() == QEvent::Hide && !pendingCloses_.isEmpty()) ForgetClosesOf(receiver);
    if (!active) return false;
    if (AsksToQuit(receiver, event))
        kestrel::RequestQuit();
    else
        RememberDialogClose(receiver, event);
    if (event->type() == QEvent::Timer) return !allowed_.contains(receiver);
    if (event->isInputEvent()) return true;
    switch (event->type()) {
    case QEvent::Close:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
        return true;
    default:
        return false;
    }
}

void InstallQtPlatform() {
    static TQtMessageBox messageBox;
    if (!waitFilter) {
        waitFilter = new TWaitEventFilter;
        qApp->installEventFilter(waitFilter);
    }
    kestrel::ClearQuitRequest();
    quitHandled = false;
    kestrel::SetMessageBoxSink(&messageBox);
    kestrel::SetWaitHook(RunQtWaitHook);
    kestrel::SetPollTimerFactory([] { return std::make_unique<TQtPollTimer>(); });
}

bool WaitingOnStation() {
    return waitFilter && waitFilter->active;
}

void AllowTimerDuringWaits(const QObject* timer) {
    if (waitFilter) waitFilter->Allow(timer);
}

void ForgetTimerDuringWaits(const QObject* timer) {
    if (waitFilter) waitFilter->Forget(timer);
}

void QuitDuringWaitsFrom(QWidget* mainWindow, QAction* exitAction) {
    if (waitFilter) waitFilter->SetQuitTargets(mainWindow, exitAction);
}
