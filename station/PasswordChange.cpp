/*
 * Changes a station's password. Both passwords are checked first, so a refusal at that stage puts
 * nothing on the link. Then a session is opened with the old password, with SessionPassword
 * replaced only for that call. Next one "AT#pw" command is sent, and its reply becomes a
 * PasswordChange value. Every outcome except SessionFailed is announced in a box titled
 * "Password".
 */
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

constexpr const char* LineBreakRefusal =
    "A password must not contain a carriage return or a line feed.";
constexpr char32_t LastLatin1 = 0xFF;

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// Each byte becomes the code point of the same value, so the character checks run on the bytes.
// 0xE9 becomes U+00E9.
std::u32string Widened(const std::string& latin1) {
    std::u32string wide;
    for (const unsigned char c : latin1)
        wide.push_back(c);
    return wide;
}

// What must not reach the station: a line break would end the command early
// and start another one; an old password longer than a session takes could
// never have opened one; a new one must be one the window can type again.
bool PasswordsAreSendable(const std::string& oldPassword, const std::string& newPassword) {
    // The old password is Latin-1, so its byte count is its character count.
    if (oldPassword.size() > MaxSessionPassword) {
        ShowMessage("The old password is longer than " + std::to_string(MaxSessionPassword) +
                        " characters.",
                    Title, MessageIcon::Warning);
        return false;
    }
    if (HasLineBreak(oldPassword)) {
        ShowMessage(LineBreakRefusal, Title, MessageIcon::Warning);
        return false;
    }
    // The new password's length and line-break checks are left to NewPasswordIsTypable.
    return NewPasswordIsTypable(Widened(newPassword));
}

// The session request with the old password; SessionPassword holds its old
// value afterwards whatever happened.
bool ProveOldPassword(const std::string& oldPassword) {
    // SessionPassword is restored even when OpenSession fails; OpenSession shows its own messages.
    const std::string saved = SessionPassword;
    SessionPassword = oldPassword;
    const bool open = OpenSession();
    SessionPassword = saved;
    return open;
}

} // namespace

bool NewPasswordIsTypable(std::u32string_view typed) {
    // This counts characters, not UTF-8 bytes, so ten accented letters still pass.
    if (typed.size() > MaxSessionPassword) {
        ShowMessage("The new password can hold at most " + std::to_string(MaxSessionPassword) +
                        " characters; nothing was sent.",
                    Title, MessageIcon::Warning);
        return false;
    }
    if (typed.find_first_of(U"\r\n") != std::u32string_view::npos) {
        ShowMessage(LineBreakRefusal, Title, MessageIcon::Warning);
        return false;
    }
    const bool beyondLatin1 =
        std::any_of(typed.begin(), typed.end(), [](char32_t c) { return c > LastLatin1; });
    if (beyondLatin1) {
        ShowMessage("The new password can hold only Latin-1 characters; nothing was sent.", Title,
                    MessageIcon::Warning);
        return false;
    }
    return true;
}

PasswordChange ChangeStationPassword(const std::string& oldPassword,
                                     const std::string& newPassword) {
    if (!PasswordsAreSendable(oldPassword, newPassword)) return PasswordChange::NotSent;
    if (!ProveOldPassword(oldPassword)) return PasswordChange::SessionFailed;
    // Old "abc" and new "xyz" give "AT#pwabc/xyz\r\n".
    const std::string command = "AT#pw" + oldPassword + "/" + newPassword + "\r\n";
    // A false return from SendCommandLine is reported as a command too long to send.
    if (!SendCommandLine(command.c_str())) {
        ShowMessage("The passwords are too long for one command to the station.", Title,
                    MessageIcon::Warning);
        return PasswordChange::NotSent;
    }
    // The extra byte keeps the buffer one larger than any read. The clamp turns a negative result
    // into an empty reply (NoResponse) and caps the length at ReplyCapacity.
    std::array<char, ReplyCapacity + 1> buffer{};
    const int got = std::clamp(ReceiveReplyLine(buffer.data(), ReplyCapacity), 0, ReplyCapacity);
    const std::string_view reply(buffer.data(), static_cast<size_t>(got));
    if (reply.empty()) {
        ShowMessage("No Response", Title, MessageIcon::None);
        return PasswordChange::NoResponse;
    }
    // "OK" anywhere in the reply counts as acceptance.
    if (reply.find("OK") == std::string_view::npos) {
        ShowMessage("Chnage Fail", Title, MessageIcon::None);
        return PasswordChange::Refused;
    }
    ShowMessage("New passwd vaild", Title, MessageIcon::None);
    return PasswordChange::Changed;
}

} // namespace kestrel
