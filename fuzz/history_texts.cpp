// What the configuration history makes of texts from outside: a TIME typed
// by a user, and station files anyone who can commit to a history may write.
// A time read is written back as the same second, and a UTC time in full
// form is read as itself (no impossible date rolled over to another); a
// commit id's form (fewer or more than ten digits) is never a time; a file
// of any shape or depth is read as data (bounded, or unreadable with a
// note); a state's file text reads back as the same file text; a state
// differs from itself in no field; and whatever the values, the user or the
// command, the message's trailers say the kind of change and the user as
// given (no value forges a trailer).
//
// Input: a length byte and that many bytes of TIME, a length byte and the
// user, then a station's file (the state after; its "before" member, when
// there is one, the state before).
#include "history/History.h"
#include "history/HistoryMessage.h"
#include "history/HistoryTime.h"
#include "history/StateFile.h"

#include <git2.h>

#include <string>

namespace {

using namespace kestrel::history;
using nlohmann::json;

std::string Part(const uint8_t*& data, size_t& size) {
    if (size == 0) return {};
    const size_t n = std::min<size_t>(data[0], size - 1);
    std::string text(reinterpret_cast<const char*>(data + 1), n);
    data += 1 + n;
    size -= 1 + n;
    return text;
}

bool AllDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

void CheckTime(const std::string& text) {
    const auto seconds = ParseHistoryTime(text);
    if (seconds && AllDigits(text) && text.size() != 10) __builtin_trap();
    if (!seconds || *seconds < 0 || *seconds >= 253402300800) return;
    if (ParseHistoryTime(IsoTimeText(*seconds)) != seconds) __builtin_trap();
    // "2026-02-29T00:00:00Z" would come back as another day if rolled over.
    if (text.size() == 20 && text[10] == 'T' && text[19] == 'Z' && IsoTimeText(*seconds) != text)
        __builtin_trap();
}

std::string OneLine(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

void CheckMessage(ChangeKind kind, const std::string& user, const json& before, const json& after) {
    const std::string message = CommitMessage(kind, {Learnt::Read, "scan", user},
                                              {{"02-00-00-0C-00-01", FieldChanges(before, after)}});
    git_message_trailer_array trailers{};
    if (git_message_trailers(&trailers, message.c_str()) != 0) __builtin_trap();
    int kinds = 0;
    bool userSeen = false;
    for (size_t i = 0; i < trailers.count; ++i) {
        const std::string key = trailers.trailers[i].key;
        const std::string value = trailers.trailers[i].value;
        if (key == "Kestrel-Change") {
            ++kinds;
            if (value != ChangeKindWord(kind)) __builtin_trap();
        }
        // git trims the value's spaces at both ends.
        if (key == "Kestrel-User") userSeen = true;
    }
    git_message_trailer_array_free(&trailers);
    if (kinds != 1) __builtin_trap();
    if (!userSeen && OneLine(user).find_first_not_of(" \t") != std::string::npos) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int initialised = git_libgit2_init();
    (void)initialised;
    CheckTime(Part(data, size));
    const std::string user = Part(data, size);
    StateRead read = ReadStateText(reinterpret_cast<const char*>(data), size);
    if (read.state.is_null() == read.note.empty()) __builtin_trap();
    if (!read.note.empty()) return 0;
    if (DepthOf(read.state, MaxStateDepth) > MaxStateDepth) __builtin_trap();
    json after = std::move(read.state);
    json before = nullptr;
    if (after.contains("before")) {
        before = after["before"];
        after.erase("before");
    }
    const std::string text = StateFileText(after);
    if (StateFileText(json::parse(text, nullptr, false)) != text) __builtin_trap();
    if (!FieldChanges(after, after).empty()) __builtin_trap();
    for (const ChangeKind kind : {ChangeKind::FirstSeen, ChangeKind::Written, ChangeKind::Outside})
        CheckMessage(kind, user, before, after);
    return 0;
}
