/*
 * Checks whether a write took on the station by reading it back and comparing it with what was
 * asked, then reports the result. VerifyWrite reads the current station, fills a StationAnswers,
 * and keeps the export-form entry as "after". FieldsNotHeld then runs apply's drift rule and turns
 * each drifting field name into asked and held text through FieldOf. VerifyPassword instead tries
 * a session with the new password. ResultOf, ExitOf, NotHeldLine, VerificationDetail and
 * ReportVerification render a Verification, and VerificationJson and VerificationOfJson carry one
 * to and from JSON, for example a worker's result.
 */
#include "cli/Verify.h"

#include "cli/PrintedText.h"
#include "fleet/Drift.h"
#include "station/ConfigRead.h"
#include "station/Latin1Utf8.h"
#include "station/ReadBack.h"
#include "station/SharedState.h"
#include "station/StationTable.h"

#include <cstdio>
#include <iostream>

namespace kestrel::cli {

using namespace fleet;

using nlohmann::json;

namespace {

// The words of apply where it has one, else the station's own name.
std::string TypeText(int32_t networkType) {
    if (const char* word = TypeWordOf(networkType)) return word;
    const std::string name = NetworkTypeName(networkType);
    // A station type that has neither an apply word nor a station name reads "unknown".
    return name.empty() ? "unknown" : name;
}

std::string ModeText(AccessMode mode) {
    return mode == AccessMode::Include ? "include" : "exclude";
}

// Converts each entry from Latin-1 to UTF-8 and joins them with single spaces, so {"a", "b"} gives
// "a b". An empty list reads "no address", so a cleared list still prints something.
std::string ListText(const std::vector<std::string>& entries) {
    if (entries.empty()) return "no address";
    std::string text;
    for (const std::string& entry : entries)
        text += (text.empty() ? "" : " ") + Utf8FromLatin1(entry);
    return text;
}

// Each branch dereferences the asked field it names, so it needs every name the drift gives to be
// set in asked. Any name other than the first four falls to the access-list comparison.
NotHeldField FieldOf(const std::string& field, const Desired& asked,
                     const StationAnswers& answers) {
    const StationConfig& config = answers.config;
    if (field == "type") return {field, TypeText(*asked.type), TypeText(config.networkType)};
    if (field == "essid")
        return {field, Utf8FromLatin1(*asked.essid), Utf8FromLatin1(TextOf(config.essid))};
    if (field == "channel")
        return {field, std::to_string(*asked.channel), std::to_string(config.channel)};
    if (field == "access.mode")
        return {field, ModeText(*asked.access.mode), ModeText(answers.accessMode)};
    return {field, ListText(*asked.access.entries), ListText(answers.accessEntries)};
}

bool NamesAccess(const Desired& asked) {
    return asked.access.mode || asked.access.entries;
}

// Access counts as read only when both the mode and the whole list were answered.
bool AccessRead(const StationAnswers& answers) {
    return answers.accessModeAnswered && answers.accessListAnswered;
}

} // namespace

// The access state is handed to DriftOf only when both access parts were read. Otherwise null goes
// in its place, so a missing access read is never taken for an empty list.
std::vector<NotHeldField> FieldsNotHeld(const Desired& asked, const StationAnswers& answers) {
    AccessState access;
    access.mode = answers.accessMode;
    access.entries = answers.accessEntries;
    const Drift drift = DriftOf(asked, answers.config, AccessRead(answers) ? &access : nullptr);
    std::vector<NotHeldField> fields;
    for (const std::string& field : drift.fields)
        fields.push_back(FieldOf(field, asked, answers));
    return fields;
}

json ReadBackEntry(const StationAnswers& answers) {
    if (!ConfigReadIsWhole(answers.config)) return nullptr;
    StationAnswers whole = answers;
    // Export's form, taken from a read whose access part may be missing:
    // then the entry holds the configuration alone.
    whole.accessModeAnswered = whole.accessListAnswered = true;
    json state = ExportEntryOf(whole).state;
    // The erase is guarded by is_object because the state may come back in another form.
    if (!AccessRead(answers) && state.is_object()) state.erase("access");
    return state;
}

// The read targets the station CurrentConfig holds. When the configuration read fails, check stays
// NotVerified and after stays null, so the result names only the unanswered configuration queries.
Verification VerifyWrite(const Desired& asked) {
    StationAnswers answers;
    answers.config.stationAddress = CurrentConfig.stationAddress;
    Verification verification;
    if (!ReadBackConfiguration(answers.config)) {
        verification.unanswered = UnansweredConfigQueries(answers.config);
        return verification;
    }
    answers.accessModeAnswered = QueryAccessMode(answers.accessMode);
    // The list is asked for only once the mode answered, and it counts only when it came whole.
    answers.accessListAnswered = answers.accessModeAnswered && ReadAccessList(AccessTable) &&
                                 AccessListCameWhole(AccessTable);
    answers.accessListLonger = AccessTable.reported > AccessTableSlots;
    // The entries are gathered whenever the mode answered, even if the list did not come whole.
    // FieldsNotHeld ignores them in that case.
    if (answers.accessModeAnswered)
        for (int i = 0; i < AccessTable.count; ++i)
            answers.accessEntries.push_back(AccessTable.Entry(i));
    // The entry is set before the access check, so a write left unverified for its access part
    // still reports the configuration it read.
    verification.after = ReadBackEntry(answers);
    if (NamesAccess(asked) && !AccessRead(answers)) {
        // Only the first access part that went unanswered is named: "access mode" when the mode
        // failed, else "access list".
        verification.unanswered = {answers.accessModeAnswered ? "access list" : "access mode"};
        return verification;
    }
    verification.notHeld = FieldsNotHeld(asked, answers);
    verification.check = verification.notHeld.empty() ? WriteCheck::Held : WriteCheck::NotHeld;
    return verification;
}

Verification VerifyPassword(const std::string& newPassword) {
    Verification verification;
    switch (OpenSessionWith(newPassword)) {
    case SessionProof::Opens:
        verification.check = WriteCheck::Held;
        break;
    case SessionProof::Refused:
        verification.check = WriteCheck::NotHeld;
        // Placeholder texts stand in for both values, so neither password enters the result, its
        // JSON or its lines.
        verification.notHeld.push_back({"password", "a new password", "another password"});
        break;
    case SessionProof::NoAnswer:
        verification.unanswered = {"session"};
        break;
    }
    return verification;
}

std::string ResultOf(const Verification& verification) {
    switch (verification.check) {
    case WriteCheck::Held:
        return "changed";
    case WriteCheck::NotHeld:
        return "not held";
    case WriteCheck::NotVerified:
        return "written, not verified";
    }
    // Reached only by a value outside the three enumerators, which is then reported as unverified.
    return "written, not verified";
}

ExitCode ExitOf(const Verification& verification) {
    switch (verification.check) {
    case WriteCheck::Held:
        return ExitOk;
    case WriteCheck::NotHeld:
        return ExitNotHeld;
    case WriteCheck::NotVerified:
        return ExitNotVerified;
    }
    return ExitNotVerified;
}

// For field "channel", asked "11" and holds "6", this gives "channel: asked 11, the station holds
// 6 after its restart".
std::string NotHeldLine(const NotHeldField& field) {
    if (field.field == "password")
        return "password: asked a new password, the station opens no session with it";
    return field.field + ": asked " + field.asked + ", the station holds " + field.holds +
           " after its restart";
}

std::string VerificationDetail(const Verification& verification) {
    // A NotVerified result explains itself by its unanswered queries joined with ", ". For
    // example, {"access list"} appends " (unanswered: access list)". Any other result joins its
    // not-held lines with "; ", which is empty for Held.
    if (verification.check == WriteCheck::NotVerified) {
        std::string unanswered;
        for (const std::string& query : verification.unanswered)
            unanswered += (unanswered.empty() ? "" : ", ") + query;
        return "the station did not answer the read back after its restart" +
               (unanswered.empty() ? std::string() : " (unanswered: " + unanswered + ")");
    }
    std::string detail;
    for (const NotHeldField& field : verification.notHeld)
        detail += (detail.empty() ? "" : "; ") + NotHeldLine(field);
    return detail;
}

json VerificationJson(const Verification& verification) {
    // "verified" is true only for Held. The keys after it appear only when they hold something.
    json out = {{"result", ResultOf(verification)},
                {"verified", verification.check == WriteCheck::Held}};
    if (!verification.after.is_null()) out["after"] = verification.after;
    if (!verification.notHeld.empty()) {
        json fields = json::array();
        for (const NotHeldField& field : verification.notHeld)
            fields.push_back(
                {{"field", field.field}, {"asked", field.asked}, {"holds", field.holds}});
        out["not_held"] = fields;
    }
    if (!verification.unanswered.empty()) out["unanswered"] = verification.unanswered;
    return out;
}

// Takes back only what VerificationJson could have written. Any other "result" text, a non-object
// "after", or a malformed list gives nullopt. "written, not verified" keeps the default
// NotVerified.
std::optional<Verification> VerificationOfJson(const json& value) {
    if (!value.is_object() || !value.contains("result") || !value["result"].is_string())
        return std::nullopt;
    Verification verification;
    const std::string result = value["result"].get<std::string>();
    if (result == "changed")
        verification.check = WriteCheck::Held;
    else if (result == "not held")
        verification.check = WriteCheck::NotHeld;
    else if (result != "written, not verified")
        return std::nullopt;
    if (value.contains("after")) {
        if (!value["after"].is_object()) return std::nullopt;
        verification.after = value["after"];
    }
    // True when field is an object in which every key given is present and holds a string.
    const auto texts = [](const json& field, std::initializer_list<const char*> keys) {
        if (!field.is_object()) return false;
        for (const char* key : keys)
            if (!field.contains(key) || !field[key].is_string()) return false;
        return true;
    };
    if (value.contains("not_held")) {
        if (!value["not_held"].is_array()) return std::nullopt;
        for (const json& field : value["not_held"]) {
            if (!texts(field, {"field", "asked", "holds"})) return std::nullopt;
            verification.notHeld.push_back({field["field"].get<std::string>(),
                                            field["asked"].get<std::string>(),
                                            field["holds"].get<std::string>()});
        }
    }
    if (value.contains("unanswered")) {
        if (!value["unanswered"].is_array()) return std::nullopt;
        for (const json& query : value["unanswered"]) {
            if (!query.is_string()) return std::nullopt;
            verification.unanswered.push_back(query.get<std::string>());
        }
    }
    // A result that says "not held" names its fields, and only it does.
    if ((verification.check == WriteCheck::NotHeld) == verification.notHeld.empty())
        return std::nullopt;
    return verification;
}

// Standard output gets the JSON document, or the result word. The word "changed" is left out
// unless wordOnSuccess. Standard error gets the not-verified detail and one line per field not
// held. Both go through TerminalText.
ExitCode ReportVerification(const Verification& verification, bool json, bool wordOnSuccess) {
    if (json)
        std::cout << JsonDocument(VerificationJson(verification)) << '\n';
    else if (wordOnSuccess || verification.check != WriteCheck::Held)
        std::cout << ResultOf(verification) << '\n';
    if (verification.check == WriteCheck::NotVerified)
        std::fprintf(stderr, "kestrelctl: written, not verified: %s\n",
                     TerminalText(VerificationDetail(verification)).c_str());
    for (const NotHeldField& field : verification.notHeld)
        std::fprintf(stderr, "kestrelctl: %s\n", TerminalText(NotHeldLine(field)).c_str());
    return ExitOf(verification);
}

} // namespace kestrel::cli
