// apply: a desired state for many stations, reached with the fewest writes.
#include "cli/Capture.h"
#include "cli/Commands.h"
#include "cli/HistoryRecord.h"
#include "cli/Password.h"
#include "cli/PrintedText.h"
#include "cli/StationBusy.h"
#include "cli/StationJobs.h"
#include "cli/Verify.h"
#include "fleet/DesiredState.h"
#include "fleet/Drift.h"
#include "platform/StationList.h"
#include "station/AccessControl.h"
#include "station/ConfigRead.h"
#include "station/Information.h"
#include "station/Latin1Utf8.h"
#include "station/Protocol.h"
#include "station/SharedState.h"
#include "station/StationLink.h"
#include "station/StationTable.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>

namespace kestrel::cli {

using namespace fleet;

using nlohmann::json;

namespace {

struct Outcome {
    std::string station;
    // changed, unchanged, failed, "not held", "written, not verified" (or
    // "would change" with --check)
    std::string result;
    std::vector<std::string> changes;
    std::string error;
    ExitCode code = ExitOk;
    // What the read back after the write found; none when nothing was written.
    std::optional<Verification> verification;
};

// Once written: the station read back, and the outcome is what it holds.
void VerifyOutcome(const Desired& desired, Outcome& outcome) {
    outcome.verification = VerifyWrite(desired);
    outcome.result = ResultOf(*outcome.verification);
    outcome.code = ExitOf(*outcome.verification);
    if (outcome.code != ExitOk) outcome.error = VerificationDetail(*outcome.verification);
}

ExitCode Failure(ExitCode fallback) {
    const ExitCode told = Messages().FirstFailure();
    return told != ExitOk ? told : fallback;
}

void ApplyToCurrent(const Desired& desired, bool check, const std::string& password,
                    Outcome& outcome) {
    const StationConfig current = CurrentConfig;
    // Nothing is compared with, or written from, a read that left a query
    // unanswered: the write would send back what was never read.
    if (!ConfigReadIsWhole(current)) {
        outcome.result = "failed";
        outcome.error = "no answer to: " + UnansweredConfigQueriesText(current);
        outcome.code = ExitNoAnswer;
        return;
    }
    AccessState access;
    const bool namesAccess = desired.access.mode || desired.access.entries;
    if (namesAccess) {
        if (!QueryAccessMode(access.mode) || !ReadAccessList(AccessTable) ||
            !AccessListCameWhole(AccessTable)) {
            outcome.result = "failed";
            outcome.error = "no answer to: access list";
            outcome.code = ExitNoAnswer;
            return;
        }
        for (int i = 0; i < AccessTable.count; ++i)
            access.entries.push_back(AccessTable.Entry(i));
    }
    const Drift drift = DriftOf(desired, current, namesAccess ? &access : nullptr);
    const ConfigChange& change = drift.change;
    const bool configChanges = drift.configChanges;
    const bool modeChanges = drift.modeChanges;
    const std::vector<std::string>& adds = drift.adds;
    const std::vector<std::string>& deletes = drift.deletes;
    outcome.changes = drift.changes;
    if (outcome.changes.empty()) {
        outcome.result = "unchanged";
        return;
    }
    if (configChanges && !ConfigChangeIsSendable(change, current.domain)) {
        outcome.result = "failed";
        outcome.error = "the configuration cannot be sent";
        outcome.code = ExitUsage;
        return;
    }
    if (check) {
        outcome.result = "would change";
        return;
    }
    SessionPassword = password;
    const bool accessChanges = modeChanges || !adds.empty() || !deletes.empty();
    if (configChanges) {
        DiscardedStationList list;
        // A store the station answered was written even when the station
        // was not back within the wait; the read back says what it holds.
        if (!ModifyStationConfig(change, current, CurrentFirmwareInfo, list) &&
            (!LastStoreAnswered() || accessChanges)) {
            outcome.result = "failed";
            outcome.code = Failure(ExitFailure);
            outcome.error = "configuration not written";
            return;
        }
    }
    if (!accessChanges) {
        VerifyOutcome(desired, outcome);
        return;
    }
    if (!OpenSession()) {
        outcome.result = "failed";
        outcome.code = Failure(ExitWrongPassword);
        outcome.error = "no session for the access list";
        return;
    }
    // The restart after a configuration change may have ended early reads;
    // without the list the deletions could not be matched, and the store
    // would be reported as the whole change.
    if (!ReadAccessList(AccessTable) || !AccessListCameWhole(AccessTable)) {
        CloseSessionSilently();
        outcome.result = "failed";
        outcome.code = ExitNoAnswer;
        outcome.error = "no answer to: access list";
        return;
    }
    bool refused = false;
    if (modeChanges) SetAccessMode(*desired.access.mode);
    for (const auto& entry : deletes) {
        const int index = [&] {
            for (int i = 0; i < AccessTable.count; ++i)
                if (AccessTable.Entry(i) == entry) return i;
            return -1;
        }();
        if (index >= 0 && DeleteAccessEntry(AccessTable, index) != AccessChange::Done)
            refused = true;
    }
    for (const auto& entry : adds) {
        const AccessChange added = AddAccessEntry(AccessTable, entry);
        if (added != AccessChange::Done && added != AccessChange::DoneBeyondTable) refused = true;
    }
    if (!StoreAccessSettings()) {
        outcome.result = "failed";
        outcome.code = Failure(ExitNoAnswer);
        outcome.error = "access settings not stored";
        return;
    }
    if (refused) {
        outcome.result = "failed";
        outcome.code = Failure(ExitRefused);
        outcome.error = "the station refused part of the access list";
        return;
    }
    VerifyOutcome(desired, outcome);
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
}

// One station's apply, in its worker: its link opened, the station read,
// the desired state reached with the fewest writes.
void ApplyToStation(const Desired& desired, bool check, const std::string& password,
                    Outcome& outcome) {
    const HeldStation held(JobOptions(), false);
    if (held.Result() != ExitOk) {
        outcome.result = "failed";
        outcome.error = held.Why();
        outcome.code = held.Result();
        return;
    }
    if (!OpenStationLink()) {
        outcome.result = "failed";
        outcome.error = "the adapter does not open";
        outcome.code = Failure(ExitFailure);
        return;
    }
    ReadCurrentStation();
    const auto before = StationBeforeWrite("apply");
    ApplyToCurrent(desired, check, password, outcome);
    if (outcome.verification) RecordWrittenAsReadBack("apply", before, outcome.verification->after);
    CloseStationLink();
}

// 0 when every station is done; when some are not: 11 when each of them
// holds a field other than asked, 12 when each of them was written but not
// read back, else 9.
ExitCode ApplyExit(const std::vector<Outcome>& outcomes) {
    bool anyFailed = false, allNotHeld = true, allNotVerified = true;
    for (const Outcome& o : outcomes) {
        if (o.code == ExitOk) continue;
        anyFailed = true;
        allNotHeld = allNotHeld && o.code == ExitNotHeld;
        allNotVerified = allNotVerified && o.code == ExitNotVerified;
    }
    if (!anyFailed) return ExitOk;
    if (allNotHeld) return ExitNotHeld;
    if (allNotVerified) return ExitNotVerified;
    return ExitSomeFailed;
}

} // namespace

int RunApplyJob(const WorkerRequest& request) {
    json fields;
    Outcome outcome;
    outcome.result = "failed";
    outcome.code = TakeUpStationJob(request, fields);
    Desired desired;
    std::string why;
    if (outcome.code == ExitOk &&
        (!fields.is_object() || !fields.contains("desired") || !fields.contains("check") ||
         !fields["check"].is_boolean() ||
         !ReadDesiredSettings(fields.contains("name") && fields["name"].is_string()
                                  ? fields["name"].get<std::string>()
                                  : std::string("?"),
                              fields["desired"], desired, why))) {
        outcome.code = ExitUsage;
        outcome.error = why;
    }
    if (outcome.code == ExitOk) {
        outcome.result.clear();
        ApplyToStation(desired, fields["check"].get<bool>(), SessionPassword, outcome);
    }
    JobResult result;
    result.code = outcome.code;
    result.outcome = outcome.result;
    result.detail = outcome.error;
    result.changes = outcome.changes;
    if (outcome.verification) result.verification = VerificationJson(*outcome.verification).dump();
    ReportJobResult(result);
    FlushCapture();
    return 0;
}

ExitCode RunApply(const CommonOptions& options, const std::string& file, bool check) {
    std::vector<Desired> stations;
    std::string why;
    if (!ReadDesiredFile(file, stations, why)) {
        std::fprintf(stderr, "kestrelctl: %s\n", why.c_str());
        return ExitUsage;
    }
    std::string password;
    if (!check) {
        const auto read = ReadPassword(
            {options.passwordFile, "KESTREL_PASSWORD", "Station password: ", false}, why);
        if (!read) {
            std::fprintf(stderr, "kestrelctl: %s\n", why.c_str());
            return ExitWrongPassword;
        }
        password = *read;
    }
    if (!StartProgram(options)) return ExitUsage;
    std::vector<MacAddress> addresses;
    for (const Desired& station : stations)
        addresses.push_back(station.address);
    ExitCode scanFailure = ExitOk;
    const std::vector<LookedUpStation> found = LocateStations(addresses, scanFailure);
    if (scanFailure == ExitNoRawFrames) return scanFailure;

    // Each station found is applied in a worker of its own, several at once.
    std::vector<Outcome> outcomes(stations.size());
    std::vector<WorkerJob> jobs;
    std::vector<size_t> jobStation;
    for (size_t s = 0; s < stations.size(); ++s) {
        Outcome& outcome = outcomes[s];
        outcome.station = MacText(stations[s].address);
        if (!found[s].found) {
            outcome.result = "failed";
            outcome.error = "not found";
            outcome.code = ExitNoSuchStation;
            continue;
        }
        jobs.push_back(StationJob("apply", outcome.station, found[s].link, found[s].identity,
                                  password,
                                  {{"name", stations[s].name},
                                   {"desired", DesiredSettingsJson(stations[s])},
                                   {"check", check}}));
        jobStation.push_back(s);
    }
    const std::vector<std::string> faults = RunStationJobs(
        jobs, StationsAtOnce, StationJobBounds(), [&](size_t j, const WorkerMessage& message) {
            if (message.kind != WorkerKind::Result) return;
            Outcome& outcome = outcomes[jobStation[j]];
            outcome.result = message.result.outcome;
            outcome.error = message.result.detail;
            outcome.changes = message.result.changes;
            outcome.code = static_cast<ExitCode>(message.result.code);
            if (!message.result.verification.empty())
                outcome.verification =
                    VerificationOfJson(json::parse(message.result.verification, nullptr, false));
        });
    for (size_t j = 0; j < jobs.size(); ++j) {
        Outcome& outcome = outcomes[jobStation[j]];
        if (!outcome.result.empty() && faults[j].empty()) continue;
        outcome.result = "failed";
        outcome.error =
            "its worker " + (faults[j].empty() ? std::string("said no result") : faults[j]);
        outcome.code = ExitFailure;
    }
    Messages().SetPrefix("");

    if (options.json) {
        json out = json::array();
        for (const Outcome& o : outcomes) {
            json row = {{"station", o.station}, {"result", o.result}, {"changes", o.changes}};
            if (o.verification) {
                const json verification = VerificationJson(*o.verification);
                for (const char* key : {"verified", "after", "not_held"})
                    if (verification.contains(key)) row[key] = verification[key];
            }
            if (!o.error.empty()) row["error"] = o.error;
            if (o.code != ExitOk) row["exit_code"] = static_cast<int>(o.code);
            out.push_back(row);
        }
        std::cout << JsonDocument(out) << '\n';
    } else {
        auto print = [](const std::string& station, const std::string& result,
                        const std::string& detail) {
            char line[4096];
            std::snprintf(line, sizeof line, "%-19s %-13s %s", station.c_str(), result.c_str(),
                          detail.c_str());
            std::string text = TerminalText(line);
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            std::cout << text << '\n';
        };
        print("STATION", "RESULT", "CHANGES");
        for (const Outcome& o : outcomes) {
            std::string detail = Joined(o.changes);
            if (!o.error.empty()) detail = o.error + (detail.empty() ? "" : " (" + detail + ")");
            print(o.station, o.result, detail);
        }
    }
    return ApplyExit(outcomes);
}

} // namespace kestrel::cli
