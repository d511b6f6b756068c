/*
 * Builds, serialises, checks and commits the record of one write. A front end fills a WriteRecord,
 * takes its Claim from the environment and sends WriteRecordText's single JSON line. The recorder
 * runs ParseWriteRecord on it, which bounds size and nesting before parsing and then checks each
 * member's type, length and allowed value. PersonOf then names the writer from the kernel's uid
 * and the claim, and CommitWrite commits the state read before the write, then the write itself.
 */
#include "history/WriteRecord.h"

#include "history/StateFile.h"

#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace kestrel::history {

using nlohmann::json;

namespace {

// A station's entry nests three deep (access, list, an address); a record
// two more. Anything deeper is no record, and is refused before it is parsed.
constexpr int MaxNesting = 8;
// MaxWordBytes bounds front_end, command and station. MaxClaimBytes bounds the note and each claim
// part, and also truncates environment values.
constexpr size_t MaxWordBytes = 64;   // front end, command
constexpr size_t MaxClaimBytes = 256; // each part of a claim, a note

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    // Truncating by bytes can split a UTF-8 sequence; WriteRecordText dumps with the replace
    // handler, so such a value does not make it throw.
    return value ? std::string(value).substr(0, MaxClaimBytes) : std::string();
}

// Exactly six groups of two digits or uppercase A–F, with '-' at positions 2, 5, 8, 11 and 14:
// "02-00-00-0C-00-01" passes, while "02-00-00-0c-00-01" fails.
bool IsStationText(const std::string& text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (i % 3 == 2 ? c != '-' : !(std::isdigit(c) || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// A text member of an object, at most limit bytes; "" when absent.
bool TextMember(const json& object, const char* name, size_t limit, std::string& into,
                std::string& why) {
    const auto found = object.find(name);
    // An absent or null member leaves into as it was, which is why ParseWriteRecord resets the
    // record first.
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_string() || found->get_ref<const std::string&>().size() > limit) {
        why = std::string("the record's ") + name + " is no text of at most " +
              std::to_string(limit) + " bytes";
        return false;
    }
    into = found->get<std::string>();
    return true;
}

// A claimed name as a login may be spelt; anything else shown as '?', so
// that no claim reads as more of the message than it is.
std::string LoginText(std::string text) {
    for (char& c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            std::string_view("._@+-").find(c) == std::string_view::npos)
            c = '?';
    return text;
}

// A play's name with no line end, control byte, bracket or quote.
std::string PlayText(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
            std::string_view("()[]\"").find(c) != std::string_view::npos)
            c = '?';
    return text;
}

// What the claim says about the person, as root's would be recorded.
std::string ClaimedPerson(const Claim& claim) {
    // A controller user outranks a sudo user, and a play is shown only with a controller: "alice
    // via Ansible play Site". A sudo user of "root" claims no one.
    if (!claim.controllerUser.empty())
        return LoginText(claim.controllerUser) + " via Ansible" +
               (claim.play.empty() ? std::string() : " play " + PlayText(claim.play));
    if (!claim.sudoUser.empty() && claim.sudoUser != "root")
        return LoginText(claim.sudoUser) + " via sudo";
    return {};
}

// The front ends and what their commands are called: a record names one of
// them, and notes only what a write may do that no field shows.
bool IsFrontEnd(const std::string& text) {
    return text == "kestrelctl" || text == "kestrel";
}

bool IsCommandWord(const std::string& text) {
    // A command word starts with a letter, has at most 32 bytes, and uses only letters, digits and
    // '-': "set" and "Modify" pass, while "-x" fails.
    if (text.empty() || text.size() > 32 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    return true;
}

bool IsNote(const std::string& text) {
    return text.empty() || text == "password changed";
}

} // namespace

Claim ClaimOfEnvironment() {
    return {Environment("SUDO_USER"), Environment("KESTREL_ANSIBLE_USER"),
            Environment("KESTREL_ANSIBLE_PLAY")};
}

std::string LoginOf(uid_t uid) {
    if (const passwd* entry = ::getpwuid(uid); entry && entry->pw_name) return entry->pw_name;
    return "uid " + std::to_string(uid);
}

// Root with no claim gets LoginOf(0). Uid 1000 (bob) claiming sudo user alice gets "bob, claiming
// alice via sudo".
std::string PersonOf(uid_t uid, const Claim& claim) {
    const std::string claimed = ClaimedPerson(claim);
    // Root could write anything anywhere: its word is taken.
    if (uid == 0) return claimed.empty() ? LoginOf(0) : claimed;
    const std::string login = LoginOf(uid);
    if (claimed.empty()) return login;
    return login + ", claiming " + claimed;
}

// Each top-level key of written replaces before's, except that access merges one level down when
// both sides are objects. For example, access {"list":[1],"mode":"x"} patched with {"mode":"y"}
// gives {"list":[1],"mode":"y"}. Anything deeper is replaced whole.
json MergeWritten(const json& before, const json& written) {
    json after = before;
    for (auto it = written.begin(); it != written.end(); ++it) {
        if (it.key() == "access" && it.value().is_object() && after.contains("access") &&
            after["access"].is_object()) {
            for (auto part = it.value().begin(); part != it.value().end(); ++part)
                after["access"][part.key()] = part.value();
        } else {
            after[it.key()] = it.value();
        }
    }
    return after;
}

bool CommitWrite(History& history, const WriteRecord& record, const std::string& person,
                 int& commits, std::string& why) {
    commits = 0;
    if (record.before.is_object()) {
        const Provenance read{Learnt::Read, record.command, person, record.frontEnd};
        // The state read before the write is committed first, with Read provenance; if that fails,
        // the write is never committed.
        if (!history.Record({{record.station, record.before}}, read, commits, why)) return false;
    }
    json after = record.after;
    if (record.patch) {
        const auto last = history.StateNow(record.station);
        // With no state in the history to patch over, nothing is written and the call still
        // succeeds.
        if (!last) return true;
        after = MergeWritten(*last, record.after);
    }
    Provenance written{Learnt::Written, record.command, person, record.frontEnd};
    written.readBack = record.readBack;
    written.note = record.note;
    // The write's commits are counted separately and then added, so commits totals the read's and
    // the write's.
    int made = 0;
    const bool done = history.Record({{record.station, after}}, written, made, why);
    commits += made;
    return done;
}

std::string WriteRecordText(const WriteRecord& record) {
    // Every member is always written, a null before included; the parser treats an absent member
    // and a null one alike.
    const json text = {{"front_end", record.frontEnd},
                       {"command", record.command},
                       {"station", record.station},
                       {"before", record.before},
                       {"after", record.after},
                       {"patch", record.patch},
                       {"read_back", record.readBack},
                       {"note", record.note},
                       {"claim",
                        {{"sudo_user", record.claim.sudoUser},
                         {"controller_user", record.claim.controllerUser},
                         {"play", record.claim.play}}}};
    // The record is dumped compact, on one line, and invalid UTF-8 is replaced rather than thrown
    // on.
    return text.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool ParseWriteRecord(const std::string& text, WriteRecord& record, std::string& why) {
    if (text.size() > MaxRecordBytes) {
        why = "the record is over " + std::to_string(MaxRecordBytes) + " bytes";
        return false;
    }
    if (NestingDepth(text.data(), text.size(), MaxNesting) > MaxNesting) {
        why = "the record nests deeper than a station's entry";
        return false;
    }
    // A syntax error gives a discarded value, which is not an object, so it is refused just below.
    const json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_object()) {
        why = "the record is no JSON object";
        return false;
    }
    // The reset means absent members take WriteRecord's defaults: a record with no front_end
    // passes as "kestrelctl". Command's default is empty, so a command is required.
    record = WriteRecord{};
    std::string station;
    // Checks stop at the first bad member, whose why is kept.
    if (!TextMember(parsed, "front_end", MaxWordBytes, record.frontEnd, why) ||
        !TextMember(parsed, "command", MaxWordBytes, record.command, why) ||
        !TextMember(parsed, "station", MaxWordBytes, station, why) ||
        !TextMember(parsed, "note", MaxClaimBytes, record.note, why))
        return false;
    if (!IsFrontEnd(record.frontEnd) || !IsCommandWord(record.command) || !IsNote(record.note)) {
        why = "the record names no front end and command of Kestrel's, or notes something else";
        return false;
    }
    if (!IsStationText(station)) {
        why = "the record names no station";
        return false;
    }
    record.station = station;
    // An absent before becomes null, meaning not read whole; after must be present and an object.
    const json before = parsed.value("before", json());
    const json after = parsed.value("after", json());
    if (!(before.is_null() || before.is_object()) || !after.is_object()) {
        why = "the record's states are not objects";
        return false;
    }
    record.before = before;
    record.after = after;
    // An absent patch means false and an absent read_back means true, matching WriteRecord's
    // defaults.
    const json patch = parsed.value("patch", json(false));
    const json readBack = parsed.value("read_back", json(true));
    if (!patch.is_boolean() || !readBack.is_boolean()) {
        why = "the record's patch or read_back is not true or false";
        return false;
    }
    record.patch = patch.get<bool>();
    record.readBack = readBack.get<bool>();
    // An absent claim counts as an empty one, and each of its parts is optional.
    const json claim = parsed.value("claim", json::object());
    if (!claim.is_object()) {
        why = "the record's claim is not an object";
        return false;
    }
    return TextMember(claim, "sudo_user", MaxClaimBytes, record.claim.sudoUser, why) &&
           TextMember(claim, "controller_user", MaxClaimBytes, record.claim.controllerUser, why) &&
           TextMember(claim, "play", MaxClaimBytes, record.claim.play, why);
}

} // namespace kestrel::history
