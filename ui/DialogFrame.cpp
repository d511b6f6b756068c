#include "ui/DialogFrame.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSpacerItem>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>

namespace kestrel {

namespace {

constexpr const char* KeptProperty = "kestrelDialogSizeKept";
constexpr Qt::WindowStates EnlargedStates = Qt::WindowMaximized | Qt::WindowFullScreen;

// Qt's own Wayland title bar (drawn when the compositor leaves the frame to
// the program) centres the title in a 14-pixel font over the whole width and
// cuts it where its three buttons begin, 77 pixels from the right edge.
constexpr int TitleBarFontPixels = 14;
constexpr int TitleBarButtonsRoom = 2 * 77 + 8;

int WidthForWholeTitle(const QWidget* dialog) {
    QFont font = dialog->font();
    font.setPixelSize(TitleBarFontPixels);
    return QFontMetrics(font).horizontalAdvance(dialog->windowTitle()) + TitleBarButtonsRoom;
}

// True when the program draws the window's title bar itself.
bool DrawsOwnTitleBar(const QWidget* window) {
    const QWindow* handle = window ? window->windowHandle() : nullptr;
    return handle && handle->isVisible() && handle->frameMargins().top() > 0;
}

bool HasFixedSize(const QWidget* dialog) {
    return dialog->minimumSize() == dialog->maximumSize();
}

// A Wayland compositor requires a maximized or full-screen window to take the
// size it configures, and ends the program with a protocol error otherwise:
// there the window may grow, while the dialog keeps its fixed size.
void LetWindowGrow(QWidget* dialog) {
    if (!OnWayland()) return;
    if (QWindow* window = dialog->windowHandle())
        window->setMaximumSize(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}

// Watches one dialog; it lives as the dialog's child.
class DialogSizeKeeper : public QObject {
  public:
    explicit DialogSizeKeeper(QWidget* dialog) : QObject(dialog), dialog_(dialog) {
        dialog->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != dialog_) return false;
        switch (event->type()) {
        case QEvent::WindowStateChange:
            if (dialog_->windowState() & EnlargedStates) Later(&DialogSizeKeeper::Refuse);
            break;
        case QEvent::Show:
            // The window exists now and is not on the screen yet (a message
            // box fixes its size once more as it shows); the title bar's kind
            // is known once it is.
            LetWindowGrow(dialog_);
            Later(&DialogSizeKeeper::LetGrow);
            Later(&DialogSizeKeeper::MakeRoomForTitle);
            break;
        case QEvent::LayoutRequest:
            // A layout pass (a message box's own sizing) passes the dialog's
            // fixed size on to its window again.
            Later(&DialogSizeKeeper::LetGrow);
            break;
        case QEvent::Resize:
            if (OnWayland()) Later(&DialogSizeKeeper::ReturnToOwnSize);
            break;
        default:
            break;
        }
        return false;
    }

  private:
    // After the platform has applied the change: a compositor's configured
    // size is taken first, as its protocol requires, and given back after.
    void Later(void (DialogSizeKeeper::*step)()) {
        QPointer<DialogSizeKeeper> self(this);
        QTimer::singleShot(0, this, [self, step] {
            if (self) (self->*step)();
        });
    }

    // A compositor that insists is not fought: the dialog stays usable at
    // the size it gives.
    void Refuse() {
        const Qt::WindowStates enlarged = dialog_->windowState() & EnlargedStates;
        if (!enlarged) return;
        if (enlarged == refusedState_ && refused_.isValid() && refused_.elapsed() < 1000) return;
        refusedState_ = enlarged;
        refused_.start();
        dialog_->setWindowState(dialog_->windowState() & ~EnlargedStates);
    }

    void LetGrow() { LetWindowGrow(dialog_); }

    // A window the compositor resized takes the dialog's size again. Not
    // while a refused state may still be the compositor's: until it answers
    // the refusal the window must keep the size it configured, and its
    // answer gives the window back its size before.
    void ReturnToOwnSize() {
        if (!HasFixedSize(dialog_) || (dialog_->windowState() & EnlargedStates)) return;
        if (refused_.isValid() && refused_.elapsed() < 1000) return;
        if (dialog_->size() != dialog_->minimumSize()) dialog_->resize(dialog_->minimumSize());
    }

    // A server-side title bar is the compositor's to fit; where the program
    // draws its own, the dialog is widened until the title is shown whole.
    void MakeRoomForTitle() {
        if (!OnWayland() || !dialog_->isVisible() || !DrawsOwnTitleBar(dialog_)) return;
        const int needed = WidthForWholeTitle(dialog_);
        if (!HasFixedSize(dialog_) || dialog_->width() >= needed) return;
        SetDialogSize(dialog_, QSize(needed, dialog_->height()));
    }

    QWidget* dialog_;
    QElapsedTimer refused_;
    Qt::WindowStates refusedState_;
};

} // namespace

bool OnWayland() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void MakeDialogFrame(QWidget* dialog, CloseBox closeBox) {
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (closeBox == CloseBox::Shown) flags |= Qt::WindowCloseButtonHint;
    dialog->setWindowFlags(flags);
    if (dialog->property(KeptProperty).toBool()) return;
    dialog->setProperty(KeptProperty, true);
    new DialogSizeKeeper(dialog);
}

void SetDialogSize(QWidget* dialog, const QSize& size) {
    dialog->setFixedSize(size);
    LetWindowGrow(dialog);
}

// A message box works out its own width from its layout, which the spacer
// widens.
void FitMessageBoxToTitle(QMessageBox& box, const QWidget* owner) {
    if (!OnWayland() || !DrawsOwnTitleBar(owner)) return;
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    grid->addItem(new QSpacerItem(WidthForWholeTitle(&box), 0, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

} // namespace kestrel
