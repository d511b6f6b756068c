#include "ui/QtPlatform.h"

#include "link/LinkLayer.h"
#include "platform/MessageBox.h"
#include "platform/PollTimer.h"
#include "platform/Wait.h"

#include <QAction>
#include <QApplication>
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
                        QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::Ok);
        box.exec();
    }

  private:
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

TWaitEventFilter* waitFilter = nullptr;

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

} // namespace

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
    if (!active) return false;
    if (AsksToQuit(receiver, event)) kestrel::RequestQuit();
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

void AllowTimerDuringWaits(const QObject* timer) {
    if (waitFilter) waitFilter->Allow(timer);
}

void QuitDuringWaitsFrom(QWidget* mainWindow, QAction* exitAction) {
    if (waitFilter) waitFilter->SetQuitTargets(mainWindow, exitAction);
}
