// How the forms and message boxes appear to the window system: dialogs with
// a title, a close box where they take one, no minimize or maximize button,
// and one size that a maximize or full-screen request does not change for
// longer than it takes to refuse it.
#pragma once

class QMessageBox;
class QSize;
class QWidget;

namespace kestrel {

enum class CloseBox { Shown, Hidden };

// Dialog frame flags, and the watch that keeps the dialog at its size: a
// maximize or full-screen request (a title-bar button the platform draws
// anyway, a desktop's shortcut) is taken as the window system requires and
// then turned back into the normal state.
void MakeDialogFrame(QWidget* dialog, CloseBox closeBox = CloseBox::Shown);

// The dialog's one size.
void SetDialogSize(QWidget* dialog, const QSize& size);

// Room for the whole title where the program draws the title bar itself,
// as the owner's window shows.
void FitMessageBoxToTitle(QMessageBox& box, const QWidget* owner);

// True under a Wayland compositor.
bool OnWayland();

} // namespace kestrel
