/*
 * Implements every station command of kestrelctl (scan, show, set, acl list/add/delete/mode,
 * passwd, session) on top of the station layer's shared globals such as CurrentConfig,
 * CurrentFirmwareInfo, AccessTable, SessionPassword and StationTable. Every command but scan goes
 * through WithStation, which parses the name, sets the program up, selects and holds the station,
 * opens its link and reads it before running its lambda. Writing commands first require a whole
 * read, take a before-snapshot, get a password, write, then read back through VerifyWrite and
 * record history. Exit codes prefer the first failure the message layer recorded over a generic
 * fallback.
 */
#include "cli/Commands.h"

#include "cli/HistoryRecord.h"
#include "cli/Password.h"
#include "cli/PrintedText.h"
#include "cli/StationOutput.h"
#include "cli/Verify.h"
#include "fleet/DesiredState.h"
#include "platform/StationList.h"
#include "station/AccessControl.h"
#include "station/ConfigRead.h"
#include "station/Information.h"
#include "station/Latin1Utf8.h"
#include "station/PasswordChange.h"
#include "station/Protocol.h"
#include "station/ReadBack.h"
#include "station/SharedState.h"
#include "station/StationLink.h"
#include "station/StationTable.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>

namespace kestrel::cli {

using namespace fleet;

using nlohmann::json;

namespace {

// When a step already reported a specific failure through Messages(), that code wins; the fallback
// is used only when nothing failed was told.
ExitCode FailureOr(ExitCode fallback) {
    const ExitCode told = Messages().FirstFailure();
    return told != ExitOk ? told : fallback;
}

// Finds the station, holds it, opens its link and reads it as the information
// dialog does; the body runs with the link open.
template <typename Body>
ExitCode WithStation(const CommonOptions& options, const std::string& station, Body body) {
    // The name is parsed before StartProgram, so a bad name is refused as a usage error without
    // any setup or link.
    const auto wanted = ParseStationName(station);
    if (!wanted) {
        std::fprintf(stderr,
                     "kestrelctl: %s is no station: give an address (12 hex digits), serial or "
                     "@N\n",
                     station.c_str());
        return ExitUsage;
    }
    if (!StartProgram(options)) return ExitUsage;
    const ExitCode found = SelectStation(*wanted);
    // The serial-busy JSON is printed only for ExitBusy; any other failed selection just returns
    // its code.
    if (found == ExitBusy) PrintSerialBusyJson(options);
    if (found != ExitOk) return found;
    // held lives until WithStation returns, so it outlasts both the body and CloseStationLink.
    const HeldStation held(options, true);
    if (held.Result() != ExitOk) return held.Result();
    // When the link cannot be opened nothing has been read, and the body never runs.
    if (!OpenStationLink()) return FailureOr(ExitFailure);
    // The read's outcome is not checked here; bodies check ConfigReadIsWhole or
    // FirmwareInfoAnswered themselves before trusting CurrentConfig.
    ReadCurrentStation();
    const ExitCode result = body();
    // The link is closed after the body whatever code it returns.
    CloseStationLink();
    return result;
}

std::optional<std::string> SessionPasswordFrom(const CommonOptions& options) {
    std::string why;
    auto password =
        ReadPassword({options.passwordFile, "KESTREL_PASSWORD", "Station password: ", false}, why);
    // Callers turn an empty result into ExitWrongPassword after this message.
    if (!password) std::fprintf(stderr, "kestrelctl: %s\n", why.c_str());
    return password;
}

// Addresses as the station lists them (12 upper-case hex digits); false with
// a message for a text that is no address.
bool EntryTexts(const std::vector<std::string>& addresses, std::vector<std::string>& entries) {
    // Stops at the first bad text; callers run this before WithStation, so a bad address refuses
    // the whole command before any station is touched.
    for (const std::string& text : addresses) {
        const auto address = ParseMacAddress(text);
        if (!address) {
            std::fprintf(stderr, "kestrelctl: %s is no station address\n", text.c_str());
            return false;
        }
        entries.push_back(AccessEntryText(*address));
    }
    return true;
}

// Exact text match against the station's listed form, first match wins, -1 when absent.
int EntryIndex(const TAccessTable& table, const std::string& entry) {
    for (int index = 0; index < table.count; ++index)
        if (table.Entry(index) == entry) return index;
    return -1;
}

ExitCode OfAccessChange(AccessChange change) {
    switch (change) {
    // DoneBeyondTable counts as success just as Done does; any value outside the switch falls to
    // ExitFailure.
    case AccessChange::Done:
    case AccessChange::DoneBeyondTable:
        return ExitOk;
    case AccessChange::NotSent:
        return ExitUsage;
    case AccessChange::NoResponse:
        return ExitNoAnswer;
    case AccessChange::Refused:
        return ExitRefused;
    }
    return ExitFailure;
}

// Nothing is written from a read that left a query unanswered: the write
// would send back what was never read. False, with the queries named, then.
bool ReadIsWhole(const StationConfig& config) {
    if (ConfigReadIsWhole(config)) return true;
    std::fprintf(stderr,
                 "kestrelctl: the station did not answer every query (unanswered: %s); nothing "
                 "was sent\n",
                 UnansweredConfigQueriesText(config).c_str());
    return false;
}

// The access list as a change starts from it; false, with a message, when
// its queries went unanswered.
bool ReadAccessListBeforeChange() {
    // Both the read and its completeness must hold; a partial list would otherwise be changed and
    // stored back as if whole.
    if (ReadAccessList(AccessTable) && AccessListCameWhole(AccessTable)) return true;
    std::fprintf(stderr, "kestrelctl: the station did not answer every query (unanswered: access "
                         "list); nothing was sent\n");
    return false;
}

// The access list a change leaves, as the station should list it after its
// restart: what the table holds once the changes were taken.
Desired AskedAccessList() {
    Desired asked;
    // The optional is engaged even when the table is empty, so an emptied table asks for an empty
    // list instead of leaving the list unchecked.
    asked.access.entries.emplace();
    for (int index = 0; index < AccessTable.count; ++index)
        asked.access.entries->push_back(AccessTable.Entry(index));
    return asked;
}

// Opens the session an access-list change needs; the changes run (each
// saying what it asks of the station), then what the station took is stored
// with its restart and read back.
template <typename Changes> ExitCode ChangeAccess(const CommonOptions& options, Changes changes) {
    // The snapshot, password prompt and session all wait on a whole read, so an incomplete read
    // asks for no password.
    if (!ReadIsWhole(CurrentConfig)) return ExitNoAnswer;
    const auto before = StationBeforeWrite("acl");
    const auto password = SessionPasswordFrom(options);
    if (!password) return ExitWrongPassword;
    SessionPassword = *password;
    // SessionPassword must be set before OpenSession, which uses it.
    if (!OpenSession()) return FailureOr(ExitWrongPassword);
    bool anyDone = false;
    Desired asked;
    const ExitCode result = changes(anyDone, asked);
    // When nothing took, the session is closed without storing, and the changes' own code (for
    // example ExitUsage for an absent entry) is returned.
    if (!anyDone) {
        CloseSessionSilently();
        return result;
    }
    // The store runs only when at least one change took.
    if (!StoreAccessSettings()) return FailureOr(ExitNoAnswer);
    // A change the station refused in part has been told as such already.
    if (result != ExitOk) return result;
    // The read back is compared with asked, the list as the table held it after the changes.
    const Verification verification = VerifyWrite(asked);
    RecordWrittenAsReadBack("acl", before, verification.after);
    return ReportVerification(verification, options.json, false);
}

} // namespace

MacAddress CurrentStationAddress() {
    // The serial station's sentinel index maps to row 0 of the identity table.
    const int32_t row =
        StationTable.CurrentStation == SerialStation ? 0 : StationTable.CurrentStation;
    return StationTable.identities[static_cast<size_t>(row)].StationAddress();
}

bool StartProgram(const CommonOptions& options) {
    // The static local makes SetUpProgram run once per process with the first caller's
    // options.program; later calls return that first result whatever options they pass.
    static const bool started = SetUpProgram(options.program);
    return started;
}

ExitCode RunScan(const CommonOptions& options) {
    if (!StartProgram(options)) return ExitUsage;
    ExitCode failure = ExitOk;
    // The history keeps whole entries: the access lists are read too.
    if (HistoryKept()) ReadsAccessLists = true;
    // failure is filled by ScanAll; the rows found are still recorded and printed before it is
    // returned.
    const auto rows = ScanAll(failure);
    RecordScannedRows("scan", rows);
    if (options.json) {
        json out = json::array();
        // Rows are numbered from 1 in JSON output.
        int number = 1;
        for (const ScannedRow& row : rows)
            out.push_back(ScanRowJson(row, number++));
        std::cout << JsonDocument(out) << '\n';
    } else {
        std::cout << ScanTableLine(ScanTableCaptions()) << '\n';
        for (const ScannedRow& row : rows)
            std::cout << ScanTableLine(row.columns) << '\n';
    }
    return failure;
}

ExitCode RunShow(const CommonOptions& options, const std::string& station) {
    return WithStation(options, station, [&] {
        const FirmwareInfo& info = CurrentFirmwareInfo;
        const StationConfig& config = CurrentConfig;
        // A field whose query went unanswered would print as a zero or an
        // empty text, read as the station's value.
        if (!ConfigReadIsWhole(config) || !FirmwareInfoAnswered()) {
            // Both gaps are named together, for example "firmware information, " followed by the
            // unanswered config queries when both are missing.
            std::string unanswered = FirmwareInfoAnswered() ? "" : "firmware information";
            if (!ConfigReadIsWhole(config))
                unanswered +=
                    (unanswered.empty() ? "" : ", ") + UnansweredConfigQueriesText(config);
            std::fprintf(stderr,
                         "kestrelctl: the station did not answer every query (unanswered: %s)\n",
                         unanswered.c_str());
            return ExitNoAnswer;
        }
        // The adapter is left empty for the serial station, which has no network link.
        const ShownStation shown{MacText(CurrentStationAddress()),
                                 CurrentStationIsSerial(),
                                 CurrentStationIsSerial() ? "" : AdapterOfLink(CurrentLinkIndex()),
                                 info,
                                 config,
                                 QueryAccessStatus()};
        if (options.json)
            std::cout << JsonDocument(ShowJson(shown)) << '\n';
        else
            std::cout << ShowText(shown);
        // The read is recorded in history only after it was printed in full.
        RecordCurrentStationRead("show");
        return ExitOk;
    });
}

// The options of set as the settings of one station of an apply file: a
// channel that reads as a JSON number is that number, else its text.
json SetSettings(const SetOptions& set) {
    json settings = json::object();
    if (set.type) settings["type"] = *set.type;
    if (set.essid) settings["essid"] = *set.essid;
    if (set.channel) {
        // With exceptions off, a text that is no JSON parses to a discarded value, not a number:
        // "6" becomes 6, while "06" or "auto" stays text.
        json number = json::parse(*set.channel, nullptr, false);
        settings["channel"] = number.is_number() ? number : json(*set.channel);
    }
    return settings;
}

ExitCode RunSet(const CommonOptions& options, const std::string& station, const SetOptions& set) {
    Desired desired;
    std::string why;
    bool valid = false;
    // Validation happens before WithStation, so invalid options never open a link; a json
    // exception is reported as non-UTF-8 text.
    try {
        valid = ReadDesiredSettings(station, SetSettings(set), desired, why);
    } catch (const json::exception&) {
        why = station + ": the options are not UTF-8 text";
    }
    if (!valid) {
        std::fprintf(stderr, "kestrelctl: %s; nothing was sent\n", why.c_str());
        return ExitUsage;
    }
    return WithStation(options, station, [&] {
        const StationConfig& current = CurrentConfig;
        if (!ReadIsWhole(current)) return ExitNoAnswer;
        const auto before = StationBeforeWrite("set");
        ConfigChange change;
        // Each option left out keeps the station's current value, so the change always carries all
        // three fields.
        change.networkType = desired.type.value_or(current.networkType);
        change.essid = desired.essid.value_or(TextOf(current.essid));
        const int32_t channel = desired.channel.value_or(current.channel);
        // The channel is sent as its position within the station's current domain.
        change.channelPosition = ChannelPosition(current.domain, channel);
        // The comparison uses the channel number, not the position; when nothing differs,
        // "unchanged" is printed and no password is asked for.
        const bool same = change.networkType == current.networkType &&
                          change.essid == TextOf(current.essid) && channel == current.channel;
        if (same) {
            std::cout << (options.json ? "{\"result\": \"unchanged\"}" : "unchanged") << '\n';
            return ExitOk;
        }
        if (!ConfigChangeIsSendable(change, current.domain)) return ExitUsage;
        const auto password = SessionPasswordFrom(options);
        if (!password) return ExitWrongPassword;
        SessionPassword = *password;
        DiscardedStationList list;
        // A store the station answered was written, even when the station
        // was not back within the wait: the read back says what it holds.
        if (!ModifyStationConfig(change, current, CurrentFirmwareInfo, list) &&
            !LastStoreAnswered())
            return FailureOr(ExitFailure);
        // Verification checks only the fields desired names, since only given options were set
        // there.
        const Verification verification = VerifyWrite(desired);
        RecordWrittenAsReadBack("set", before, verification.after);
        return ReportVerification(verification, options.json, true);
    });
}

ExitCode RunAclList(const CommonOptions& options, const std::string& station) {
    return WithStation(options, station, [&] {
        AccessMode mode;
        // The mode is read first; when it fails, the list is never asked for.
        if (!QueryAccessMode(mode)) return FailureOr(ExitNoAnswer);
        if (!ReadAccessList(AccessTable)) {
            std::fprintf(stderr, "kestrelctl: the station did not send its access list\n");
            return ExitNoAnswer;
        }
        if (options.json)
            std::cout << JsonDocument(AccessListJson(mode, AccessTable)) << '\n';
        else
            std::cout << AccessListText(mode, AccessTable);
        RecordCurrentStationRead("acl");
        return ExitOk;
    });
}

ExitCode RunAclAdd(const CommonOptions& options, const std::string& station,
                   const std::vector<std::string>& addresses) {
    std::vector<std::string> entries;
    // Addresses are checked before any station is selected.
    if (!EntryTexts(addresses, entries)) return ExitUsage;
    return WithStation(options, station, [&] {
        return ChangeAccess(options, [&](bool& anyDone, Desired& asked) {
            if (!ReadAccessListBeforeChange()) return ExitNoAnswer;
            ExitCode result = ExitOk;
            for (const std::string& entry : entries) {
                // Every entry is tried even after one fails: result keeps the first non-Ok code,
                // while anyDone records whether any took, so those are still stored.
                const ExitCode code = OfAccessChange(AddAccessEntry(AccessTable, entry));
                anyDone = anyDone || code == ExitOk;
                if (result == ExitOk) result = code;
            }
            // asked is built from the table after all changes, entries the station refused left
            // out.
            asked = AskedAccessList();
            return result;
        });
    });
}

ExitCode RunAclDelete(const CommonOptions& options, const std::string& station,
                      const std::vector<std::string>& addresses) {
    std::vector<std::string> entries;
    if (!EntryTexts(addresses, entries)) return ExitUsage;
    return WithStation(options, station, [&] {
        return ChangeAccess(options, [&](bool& anyDone, Desired& asked) {
            if (!ReadAccessListBeforeChange()) return ExitNoAnswer;
            ExitCode result = ExitOk;
            for (const std::string& entry : entries) {
                // The index is looked up in the table as earlier deletes in this loop have already
                // changed it.
                const int index = EntryIndex(AccessTable, entry);
                ExitCode code = ExitUsage;
                // An absent entry counts as ExitUsage but does not stop the remaining deletes.
                if (index < 0)
                    std::fprintf(stderr, "kestrelctl: %s is not in the access list\n",
                                 entry.c_str());
                else
                    code = OfAccessChange(DeleteAccessEntry(AccessTable, index));
                anyDone = anyDone || code == ExitOk;
                if (result == ExitOk) result = code;
            }
            asked = AskedAccessList();
            return result;
        });
    });
}

ExitCode RunAclMode(const CommonOptions& options, const std::string& station,
                    const std::string& mode) {
    // Only the exact lower-case words are taken.
    if (mode != "include" && mode != "exclude") {
        std::fprintf(stderr, "kestrelctl: the mode is include or exclude\n");
        return ExitUsage;
    }
    return WithStation(options, station, [&] {
        return ChangeAccess(options, [&](bool& anyDone, Desired& asked) {
            asked.access.mode = mode == "include" ? AccessMode::Include : AccessMode::Exclude;
            SetAccessMode(*asked.access.mode);
            // anyDone is set without a result from SetAccessMode, so the store and read back
            // always follow.
            anyDone = true;
            return ExitOk;
        });
    });
}

ExitCode RunPasswd(const CommonOptions& options, const std::string& station,
                   const std::string& newPasswordFile) {
    std::string why;
    // Both passwords are read before any station is selected, so a missing one refuses the command
    // without a link.
    const auto oldPassword =
        ReadPassword({options.passwordFile, "KESTREL_PASSWORD", "Old password: ", false}, why);
    if (!oldPassword) {
        std::fprintf(stderr, "kestrelctl: %s\n", why.c_str());
        return ExitWrongPassword;
    }
    const auto newPassword =
        ReadNewPassword({newPasswordFile, "KESTREL_NEW_PASSWORD", "New password: ", true}, why);
    if (!newPassword) {
        // why can be empty here, in which case nothing more is printed.
        if (!why.empty()) std::fprintf(stderr, "kestrelctl: %s\n", why.c_str());
        return ExitUsage;
    }
    return WithStation(options, station, [&] {
        const PasswordChange change = ChangeStationPassword(*oldPassword, *newPassword);
        // As the window does: whatever happened, the session is closed.
        CloseSessionSilently();
        switch (change) {
        case PasswordChange::Changed:
            // History records the change only when the station changed it; the new password is
            // then checked by VerifyPassword.
            RecordPasswordChanged();
            return ReportVerification(VerifyPassword(*newPassword), options.json, false);
        case PasswordChange::NotSent:
            return ExitUsage;
        case PasswordChange::SessionFailed:
            return FailureOr(ExitWrongPassword);
        case PasswordChange::NoResponse:
            return ExitNoAnswer;
        case PasswordChange::Refused:
            return ExitRefused;
        }
        return ExitFailure;
    });
}

ExitCode RunSession(const CommonOptions& options, const std::string& station) {
    // The password is read before the station is selected, unlike ChangeAccess, which asks only
    // after a whole read.
    const auto password = SessionPasswordFrom(options);
    if (!password) return ExitWrongPassword;
    return WithStation(options, station, [&] {
        SessionPassword = *password;
        // The session is only opened and closed, which tests the password without changing
        // anything.
        if (!OpenSession()) return FailureOr(ExitWrongPassword);
        CloseSessionSilently();
        std::cout << (options.json ? "{\"session\": \"opened\"}" : "session opened") << '\n';
        return ExitOk;
    });
}

} // namespace kestrel::cli
