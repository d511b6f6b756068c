// Message boxes without an owner window and with an OK button. The core shows
// them through this interface; the GUI puts up a real box, tests record them.
#pragma once

#include <string>
#include <vector>

namespace kestrel {

enum class MessageIcon { None, Error, Warning, Question };

// "error", "warning" or "question"; "" for no icon.
const char* MessageIconName(MessageIcon icon);

class MessageBoxSink {
  public:
    virtual ~MessageBoxSink() = default;
    virtual void Show(const std::string& text, const std::string& title, MessageIcon icon) = 0;
    // A box that one adapter's search asked for, shown by another process: a
    // box on screen reads as it always has, a line on a terminal names the
    // adapter.
    virtual void ShowFrom(const std::string& source, const std::string& text,
                          const std::string& title, MessageIcon icon) {
        (void)source;
        Show(text, title, icon);
    }
};

// Installs the sink (nullptr: messages go to standard error).
void SetMessageBoxSink(MessageBoxSink* sink);
MessageBoxSink* CurrentMessageBoxSink();

// Shows a message box and returns when the user has confirmed it.
void ShowMessage(const std::string& text, const std::string& title, MessageIcon icon);
void ShowMessageFrom(const std::string& source, const std::string& text, const std::string& title,
                     MessageIcon icon);

struct ShownMessage {
    std::string text;
    std::string title;
    MessageIcon icon;
    bool operator==(const ShownMessage&) const = default;
};

// Confirms every box at once and keeps what was shown; installs itself for its lifetime.
class RecordingMessageBox : public MessageBoxSink {
  public:
    RecordingMessageBox();
    ~RecordingMessageBox() override;
    void Show(const std::string& text, const std::string& title, MessageIcon icon) override;
    std::vector<ShownMessage> shown;

  private:
    MessageBoxSink* previous_;
};

// Drops every box this thread shows while it lives; other threads' boxes go
// on as before. For an exchange whose failures the caller reports itself,
// where a box would only repeat it (and where reads run in threads of one
// process, whose message sink they share).
class QuietMessageBoxes {
  public:
    QuietMessageBoxes();
    ~QuietMessageBoxes();
    QuietMessageBoxes(const QuietMessageBoxes&) = delete;
    QuietMessageBoxes& operator=(const QuietMessageBoxes&) = delete;
};

} // namespace kestrel
