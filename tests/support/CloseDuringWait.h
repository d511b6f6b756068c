// A user's close box or Escape on a dialog, made while one of its exchanges
// waits on a station: a timer that ticks during waits makes the request at its
// first tick inside one (and when `ready` says so), as a user's click would
// arrive while the window is kept alive.
#pragma once

#include "ui/QtPlatform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>

namespace kestrel::test {

enum class CloseRequest { CloseBox, Escape };

class CloseDuringWait {
  public:
    CloseDuringWait(QDialog* dialog, CloseRequest request, std::function<bool()> ready = {})
        : dialog_(dialog), request_(request), ready_(std::move(ready)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        AllowTimerDuringWaits(&timer_);
        timer_.start();
    }
    ~CloseDuringWait() { ForgetTimerDuringWaits(&timer_); }

    // True once the request was made, and made while an exchange waited.
    bool Made() const { return made_; }

  private:
    void Tick() {
        if (made_ || !dialog_ || !WaitingOnStation()) return;
        if (QApplication::activeModalWidget() != dialog_ || (ready_ && !ready_())) return;
        made_ = true;
        timer_.stop();
        if (request_ == CloseRequest::CloseBox) {
            // The window system's close request reaches the platform window first.
            QCloseEvent close;
            QCoreApplication::sendEvent(dialog_->windowHandle(), &close);
        } else {
            QWidget* focus = dialog_->focusWidget();
            QTest::keyClick(focus ? focus : dialog_.data(), Qt::Key_Escape);
        }
    }

    QPointer<QDialog> dialog_;
    CloseRequest request_;
    std::function<bool()> ready_;
    QTimer timer_;
    bool made_ = false;
};

} // namespace kestrel::test
