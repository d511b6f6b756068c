// A write is done when the station holds it: once the station has restarted
// after a store, it is read again and every field that was asked is compared
// with what it holds, by the rule apply uses to decide what to change.
#pragma once

#include "cli/ExportEntry.h"
#include "cli/Outcome.h"
#include "fleet/DesiredState.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kestrel::cli {

using fleet::Desired;

// A field asked and not held: its name as apply's drift names it ("type",
// "essid", "channel", "access.mode", "access.list"), the value asked and the
// value the station holds, as kestrelctl writes them.
struct NotHeldField {
    std::string field;
    std::string asked;
    std::string holds;
};

enum class WriteCheck {
    Held,        // every field asked is held
    NotHeld,     // the station answered and holds another value of a field
    NotVerified, // the station did not answer the read back
};

struct Verification {
    WriteCheck check = WriteCheck::NotVerified;
    // The station as read back, in the form export writes (type, essid,
    // channel, and access when it was read); null when the read broke off.
    nlohmann::json after;
    std::vector<NotHeldField> notHeld;
    // The queries the read back left unanswered, for NotVerified.
    std::vector<std::string> unanswered;
};

// The fields of asked that the station, as read back, does not hold.
// answers.config must be a whole read; the access fields are compared when
// the access list was read.
std::vector<NotHeldField> FieldsNotHeld(const Desired& asked, const StationAnswers& answers);

// The station's configuration as read back, in export's entry form: what a
// whole read gave, "access" only when the mode and the list were read.
nlohmann::json ReadBackEntry(const StationAnswers& answers);

// After the write and the restart: the current station read again over its
// open link (configuration, access mode and list) and compared with asked.
Verification VerifyWrite(const Desired& asked);

// After a password change: a session opened with the new password and
// closed again. Refused: the field "password" not held; no answer: not
// verified. The password itself is never written anywhere.
Verification VerifyPassword(const std::string& newPassword);

// The result word: "changed", "not held" or "written, not verified".
std::string ResultOf(const Verification& verification);
// ExitOk, ExitNotHeld or ExitNotVerified.
ExitCode ExitOf(const Verification& verification);
// "channel: asked 11, the station holds 6 after its restart"; for the
// password, that the station opens no session with the new one.
std::string NotHeldLine(const NotHeldField& field);
// Why a write is not verified, or the not-held lines joined with "; ".
std::string VerificationDetail(const Verification& verification);

// {"result": ..., "verified": ..., "after": {...}, "not_held": [...]}: the
// keys a command's JSON gains ("after" when read, "not_held" when any).
nlohmann::json VerificationJson(const Verification& verification);
// What VerificationJson wrote, back (a worker's result); nullopt for any
// other document.
std::optional<Verification> VerificationOfJson(const nlohmann::json& value);

// The outcome a write prints: on standard output the result word (or the
// JSON document; the word "changed" only when wordOnSuccess), on standard
// error a line per field not held or why the write is not verified.
// Returns the exit code.
ExitCode ReportVerification(const Verification& verification, bool json, bool wordOnSuccess);

} // namespace kestrel::cli
