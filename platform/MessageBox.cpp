/*
 * Routes message boxes to one process-wide sink or, with none installed, to a line on standard
 * error. A per-thread count of quiet scopes drops them before either path. RecordingMessageBox and
 * QuietMessageBoxes change that state for their own lifetimes, so they must end in the reverse
 * order of their construction.
 */
#include "platform/MessageBox.h"

#include <cstdio>

namespace kestrel {

namespace {
MessageBoxSink* messageSink = nullptr;
// Kept per thread, so a quiet scope on one thread leaves the boxes of other threads untouched; it
// is a count, so scopes can nest.
thread_local int quietScopes = 0;
} // namespace

const char* MessageIconName(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Error:
        return "error";
    case MessageIcon::Warning:
        return "warning";
    case MessageIcon::Question:
        return "question";
    case MessageIcon::None:
        break;
    }
    return "";
}

void SetMessageBoxSink(MessageBoxSink* sink) {
    messageSink = sink;
}
MessageBoxSink* CurrentMessageBoxSink() {
    return messageSink;
}

void ShowMessage(const std::string& text, const std::string& title, MessageIcon icon) {
    if (quietScopes > 0) return;
    if (messageSink) {
        messageSink->Show(text, title, icon);
        return;
    }
    const char* kind = MessageIconName(icon);
    // With no icon the kind reads "message": icon None, title "T" and text "x" print "[message] T:
    // x".
    std::fprintf(stderr, "[%s] %s: %s\n", *kind ? kind : "message", title.c_str(), text.c_str());
}

void ShowMessageFrom(const std::string& source, const std::string& text, const std::string& title,
                     MessageIcon icon) {
    if (quietScopes > 0) return;
    if (messageSink) {
        messageSink->ShowFrom(source, text, title, icon);
        return;
    }
    ShowMessage(source + ": " + text, title, icon);
}

RecordingMessageBox::RecordingMessageBox() : previous_(messageSink) {
    messageSink = this;
}
RecordingMessageBox::~RecordingMessageBox() {
    messageSink = previous_;
}

void RecordingMessageBox::Show(const std::string& text, const std::string& title,
                               MessageIcon icon) {
    shown.push_back({text, title, icon});
}

QuietMessageBoxes::QuietMessageBoxes() {
    ++quietScopes;
}
QuietMessageBoxes::~QuietMessageBoxes() {
    --quietScopes;
}

} // namespace kestrel
