#include "station/PasswordChange.h"

#include "link/LinkLayer.h"
#include "platform/MessageBox.h"
#include "station/Protocol.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kestrel {

namespace {

constexpr const char* Title = "Password";
constexpr int ReplyCapacity = 200;

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// What must not reach the station: a line break would end the command early
// and start another one; an old password longer than a session takes could
// never have opened one.
bool PasswordsAreSendable(const std::string& oldPassword, const std::string& newPassword) {
    if (oldPassword.size() > MaxSessionPassword) {
        ShowMessage("The old password is longer than " + std::to_string(MaxSessionPassword) +
                        " characters.",
                    Title, MessageIcon::Warning);
        return false;
    }
    if (HasLineBreak(oldPassword) || HasLineBreak(newPassword)) {
        ShowMessage("A password must not contain a carriage return or a line feed.", Title,
                    MessageIcon::Warning);
        return false;
    }
    return true;
}

// The session request with the old password; SessionPassword holds its old
// value afterwards whatever happened.
bool ProveOldPassword(const std::string& oldPassword) {
    const std::string saved = SessionPassword;
    SessionPassword = oldPassword;
    const bool open = OpenSession();
    SessionPassword = saved;
    return open;
}

} // namespace

PasswordChange ChangeStationPassword(const std::string& oldPassword,
                                     const std::string& newPassword) {
    if (!PasswordsAreSendable(oldPassword, newPassword)) return PasswordChange::NotSent;
    if (!ProveOldPassword(oldPassword)) return PasswordChange::SessionFailed;
    const std::string command = "AT#pw" + oldPassword + "/" + newPassword + "\r\n";
    if (!SendCommandLine(command.c_str())) {
        ShowMessage("The passwords are too long for one command to the station.", Title,
                    MessageIcon::Warning);
        return PasswordChange::NotSent;
    }
    std::array<char, ReplyCapacity + 1> buffer{};
    const int got = std::clamp(ReceiveReplyLine(buffer.data(), ReplyCapacity), 0, ReplyCapacity);
    const std::string_view reply(buffer.data(), static_cast<size_t>(got));
    if (reply.empty()) {
        ShowMessage("No Response", Title, MessageIcon::None);
        return PasswordChange::NoResponse;
    }
    if (reply.find("OK") == std::string_view::npos) {
        ShowMessage("Chnage Fail", Title, MessageIcon::None);
        return PasswordChange::Refused;
    }
    ShowMessage("New passwd vaild", Title, MessageIcon::None);
    return PasswordChange::Changed;
}

} // namespace kestrel
