// apply: a desired state for many stations, reached with the fewest writes.
#include "cli/Capture.h"
#include "cli/Commands.h"
#include "cli/ExportEntry.h"
#include "cli/HistoryRecord.h"
#include "cli/Password.h"
#include "cli/PrintedText.h"
#include "cli/StationBusy.h"
#include "cli/StationJobs.h"
#include "cli/Verify.h"
#include "fleet/DesiredState.h"
#include "fleet/Drift.h"
#include "fleet/FirmwareVersion.h"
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

// One station's row in the report. A worker fills it for a configuration run; the parent fills it
// for a station that was not found or whose firmware step failed. ApplyExit reads only code, and
// the printers read the rest.
struct Outcome {
    // The station's MAC text, set in RunApply before anything else is decided.
    std::string station;
    // changed, unchanged, failed, "not held", "written, not verified" (or
    // "would change" with --check)
    std::string result;
    // Lines from DriftOf, or "firmware_version X -> Y" lines from the firmware steps;
    // AddFirmwareChange puts the upgrade line first.
    std::vector<std::string> changes;
    std::string error;
    // Stays ExitOk unless a step fails; ApplyExit skips every outcome whose code is ExitOk.
    ExitCode code = ExitOk;
    // What the read back after the write found; none when nothing was written.
    std::optional<Verification> verification;
};

// Once written: the station read back, and the outcome is what it holds.
void VerifyOutcome(const Desired& desired, Outcome& outcome) {
    // Result, code and error all come from the one read back; error is set only when the code is
    // not ExitOk, so a held write leaves it empty.
    outcome.verification = VerifyWrite(desired);
    outcome.result = ResultOf(*outcome.verification);
    outcome.code = ExitOf(*outcome.verification);
    if (outcome.code != ExitOk) outcome.error = VerificationDetail(*outcome.verification);
}

// What the current station reports of its firmware: as asked afresh when it
// answered, else as it answered the search.
FirmwareState CurrentFirmwareState() {
    // Index 0 is the station ReadCurrentStation read for this worker, which handles one station.
    const StationIdentity& identity = StationTable.identities[0];
    return {FirmwareInfoAnswered() ? FormatVersionText(CurrentFirmwareInfo)
                                   : FirmwareVersionOf(identity),
            Utf8FromLatin1(identity.Model())};
}

// A failure already recorded in Messages wins over the caller's guess. With none recorded,
// Failure(ExitFailure) gives ExitFailure.
ExitCode Failure(ExitCode fallback) {
    const ExitCode told = Messages().FirstFailure();
    return told != ExitOk ? told : fallback;
}

// Steps run in this order: the whole-read check, the access read (only when the desired state
// names access), drift, the sendable check, the dry-run stop, the configuration write, then the
// access session. Every failing return sets result, error and code, and keeps the changes already
// computed.
void ApplyToCurrent(const Desired& desired, bool check, const std::string& password,
                    Outcome& outcome) {
    // Taken before any write, so drift and ModifyStationConfig both work from what was read, not
    // from what the write leaves behind.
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
    // When neither mode nor entries are asked for, the access list is never read, and DriftOf gets
    // a null pointer instead of a state.
    const bool namesAccess = desired.access.mode || desired.access.entries;
    if (namesAccess) {
        // Short-circuits in this order: the mode query, then the list read, then whether the list
        // came whole.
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
    const FirmwareState firmware = CurrentFirmwareState();
    // Firmware is compared only if desired names a version; RunApply sets that in dry runs alone.
    const Drift drift = DriftOf(desired, current, namesAccess ? &access : nullptr, &firmware);
    const ConfigChange& change = drift.change;
    const bool configChanges = drift.configChanges;
    const bool modeChanges = drift.modeChanges;
    const std::vector<std::string>& adds = drift.adds;
    const std::vector<std::string>& deletes = drift.deletes;
    outcome.changes = drift.changes;
    // Nothing differs: no write, no verification, and so no history record in ApplyToStation.
    if (outcome.changes.empty()) {
        outcome.result = "unchanged";
        return;
    }
    // Checked only when the configuration differs. ExitUsage reflects that the desired state
    // itself cannot be sent.
    if (configChanges && !ConfigChangeIsSendable(change, current.domain)) {
        outcome.result = "failed";
        outcome.error = "the configuration cannot be sent";
        outcome.code = ExitUsage;
        return;
    }
    // The dry run stops after every check that needs no write, with code still ExitOk; an
    // unsendable change still fails above.
    if (check) {
        outcome.result = "would change";
        return;
    }
    // The password is handed to the session only when something will be written.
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
    // The configuration alone changed: the read back decides the result.
    if (!accessChanges) {
        VerifyOutcome(desired, outcome);
        return;
    }
    if (!OpenSession()) {
        outcome.result = "failed";
        // A session that does not open is reported as a wrong password unless Messages recorded
        // something else.
        outcome.code = Failure(ExitWrongPassword);
        outcome.error = "no session for the access list";
        return;
    }
    // The restart after a configuration change may have ended early reads;
    // without the list the deletions could not be matched, and the store
    // would be reported as the whole change.
    if (!ReadAccessList(AccessTable) || !AccessListCameWhole(AccessTable)) {
        // The session is closed here before returning, because the access list could not be
        // matched.
        CloseSessionSilently();
        outcome.result = "failed";
        outcome.code = ExitNoAnswer;
        outcome.error = "no answer to: access list";
        return;
    }
    // Refusals are collected instead of stopping, so every change is tried. Deletions run before
    // additions.
    bool refused = false;
    if (modeChanges) SetAccessMode(*desired.access.mode);
    for (const auto& entry : deletes) {
        // Searched afresh in the list re-read above for each entry. If the entry is absent, the
        // index is -1 and the deletion is skipped without counting as a refusal.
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
        // An entry stored beyond the table still counts as added.
        if (added != AccessChange::Done && added != AccessChange::DoneBeyondTable) refused = true;
    }
    // Stored even when part was refused, so the accepted changes are kept; a failed store is
    // reported ahead of the refusal.
    if (!StoreAccessSettings()) {
        outcome.result = "failed";
        outcome.code = Failure(ExitNoAnswer);
        outcome.error = "access settings not stored";
        return;
    }
    // Refused parts end the run without a read back, so there is no verification.
    if (refused) {
        outcome.result = "failed";
        outcome.code = Failure(ExitRefused);
        outcome.error = "the station refused part of the access list";
        return;
    }
    VerifyOutcome(desired, outcome);
}

// Joins with "; ", and an empty vector gives "". For example, {"a","b"} gives "a; b".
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
    // A local object, so it lives until the function returns, past CloseStationLink.
    const HeldStation held(JobOptions(), false);
    if (held.Result() != ExitOk) {
        outcome.result = "failed";
        outcome.error = held.Why();
        outcome.code = held.Result();
        return;
    }
    // The link is opened only once the station is held; the early returns leave nothing to close.
    if (!OpenStationLink()) {
        outcome.result = "failed";
        outcome.error = "the adapter does not open";
        outcome.code = Failure(ExitFailure);
        return;
    }
    // Read first, since both the before-image and ApplyToCurrent work from the station's current
    // state.
    ReadCurrentStation();
    // The before-image is taken ahead of any write. It is recorded only when a verification
    // exists, that is, when something was written and read back.
    const auto before = StationBeforeWrite("apply");
    ApplyToCurrent(desired, check, password, outcome);
    if (outcome.verification) RecordWrittenAsReadBack("apply", before, outcome.verification->after);
    CloseStationLink();
}

// 0 when every station is done; when some are not: 11 when each of them
// holds a field other than asked, 12 when each of them was written but not
// read back, else 9.
ExitCode ApplyExit(const std::vector<Outcome>& outcomes) {
    // Worked examples: all Ok gives Ok; {Ok, NotHeld, NotHeld} gives NotHeld; {NotHeld,
    // NotVerified} gives SomeFailed; an empty vector gives Ok.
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

// The worker's side of apply. The outcome starts as "failed" so that a job that cannot be taken up
// or parsed still reports a result word. The function always returns 0; the real code travels in
// the reported JobResult.
int RunApplyJob(const WorkerRequest& request) {
    json fields;
    Outcome outcome;
    outcome.result = "failed";
    outcome.code = TakeUpStationJob(request, fields);
    Desired desired;
    std::string why;
    // The fields must be an object with "desired" and a boolean "check". The name is optional and
    // becomes "?" when absent or not a string. If only the shape is wrong, why stays empty.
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
        // Cleared so the word reported comes from ApplyToStation alone.
        outcome.result.clear();
        ApplyToStation(desired, fields["check"].get<bool>(), SessionPassword, outcome);
    }
    JobResult result;
    result.code = outcome.code;
    result.outcome = outcome.result;
    result.detail = outcome.error;
    result.changes = outcome.changes;
    // Sent as text; the parent parses it with exceptions off.
    if (outcome.verification) result.verification = VerificationJson(*outcome.verification).dump();
    ReportJobResult(result);
    // Flushed so the worker's capture part holds its last serial burst before the job ends.
    FlushCapture();
    return 0;
}

namespace {

// Firmware upgrades at once by default: a few restarts overlap, and the
// rest of the site stays on the air.
constexpr int FirmwareAtOnce = 4;

// Joins with ", " for the stderr line of stations not started.
std::string JoinedNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// What an upgrade job with a version expected said, as apply reports a write.
Verification FirmwareVerification(ExitCode code, const std::string& asked,
                                  const std::string& version) {
    // after carries the version only when one was read. Ok maps to held, NotHeld records asked
    // against read, and any other code marks the firmware version as unanswered.
    Verification verification;
    if (!version.empty()) verification.after = {{"firmware_version", version}};
    if (code == ExitOk) {
        verification.check = WriteCheck::Held;
    } else if (code == ExitNotHeld) {
        verification.check = WriteCheck::NotHeld;
        verification.notHeld.push_back({"firmware_version", asked, version});
    } else {
        verification.unanswered = {"firmware version"};
    }
    return verification;
}

// One station's upgrade before its configuration is applied.
struct FirmwareStep {
    // An index into both stations and found.
    size_t station = 0;
    std::string asked;  // the version wanted
    std::string before; // the version it reported when found
    const FirmwareImage* image = nullptr;
    // Set only by a Result message from the step's worker.
    bool ended = false;
    // Defaults to failure, so a step that never reported cannot pass as done.
    ExitCode code = ExitFailure;
    std::string word;    // the worker's result word
    // Taken from the worker result's detail field.
    std::string version; // as read after the upgrade
};

// The upgrades, at most bound at once; once maxFailures failed, no other
// is started. Each step's outcome in it; the names of those not started.
std::vector<std::string> RunFirmwareSteps(std::vector<FirmwareStep>& steps,
                                          const std::vector<Desired>& stations,
                                          const std::vector<LookedUpStation>& found,
                                          const std::string& password, size_t bound,
                                          int maxFailures, size_t& failed) {
    // One job per step, in the same order, so the callback's index j is also the step's index.
    std::vector<WorkerJob> jobs;
    for (const FirmwareStep& step : steps) {
        const LookedUpStation& station = found[step.station];
        jobs.push_back(StationJob("upgrade", MacText(stations[step.station].address), station.link,
                                  station.identity, password,
                                  {{"image", step.image->image}, {"expect", step.asked}}));
    }
    failed = 0;
    const std::vector<std::string> faults = RunStationJobs(
        jobs, bound, StationJobBounds(),
        [&](size_t j, const WorkerMessage& message) {
            // Only Result messages fill a step; other messages are ignored.
            if (message.kind != WorkerKind::Result) return;
            FirmwareStep& step = steps[j];
            step.ended = true;
            step.code = static_cast<ExitCode>(message.result.code);
            step.word = message.result.outcome;
            step.version = message.result.detail;
            if (step.code != ExitOk) ++failed;
        },
        [&] { return maxFailures > 0 && failed >= static_cast<size_t>(maxFailures); });
    std::vector<std::string> notStarted;
    // Jobs never started are listed by name and are not counted as failed. Jobs that started but
    // gave no result count as failed, with the worker's fault as the word.
    for (size_t j = 0; j < steps.size(); ++j) {
        if (faults[j] == "was not started") {
            notStarted.push_back(MacText(stations[steps[j].station].address));
            continue;
        }
        if (!steps[j].ended) {
            steps[j].code = ExitFailure;
            steps[j].word =
                "its worker " + (faults[j].empty() ? std::string("said no result") : faults[j]);
            ++failed;
        }
    }
    return notStarted;
}

// A failed or unstarted upgrade as the station's outcome: its configuration
// is then left as it is.
void FirmwareFailureOutcome(const FirmwareStep& step, bool started, const std::string& why,
                            Outcome& outcome) {
    // Shows the upgrade that was wanted, though it did not happen.
    outcome.changes = {"firmware_version " + step.before + " -> " + step.asked};
    if (!started) {
        outcome.result = "not started";
        outcome.error = why;
        outcome.code = ExitFailure;
        return;
    }
    // A write that did not hold or was not read back keeps its own code and gets a verification
    // like a configuration write.
    if (step.code == ExitNotHeld || step.code == ExitNotVerified) {
        outcome.verification = FirmwareVerification(step.code, step.asked, step.version);
        outcome.result = ResultOf(*outcome.verification);
        outcome.error = VerificationDetail(*outcome.verification);
        outcome.code = step.code;
        return;
    }
    outcome.result = "failed";
    outcome.error = "firmware upgrade: " + (step.word.empty() ? "failed" : step.word);
    // Other codes pass through; ExitOk is mapped to ExitFailure so this outcome never reads as
    // success.
    outcome.code = step.code == ExitOk ? ExitFailure : step.code;
}

// A station upgraded, then configured: the upgrade is one of its changes,
// and what it runs is part of what was read back.
void AddFirmwareChange(const FirmwareStep& step, Outcome& outcome) {
    // Asked afresh, it ran the version already: nothing was sent.
    if (step.word == "current") return;
    // Records the version read after the upgrade, not the one asked for.
    outcome.changes.insert(outcome.changes.begin(),
                           "firmware_version " + step.before + " -> " + step.version);
    // The configuration needed nothing, so the upgrade alone makes the station changed, with the
    // upgrade's verification.
    if (outcome.result == "unchanged") {
        outcome.result = "changed";
        outcome.verification = FirmwareVerification(ExitOk, step.asked, step.version);
    } else if (outcome.verification && outcome.verification->after.is_object()) {
        outcome.verification->after["firmware_version"] = step.version;
    }
}

} // namespace

// Reads the file and checks its images, then reads the password (skipped in a dry run), starts,
// and locates every station. It plans and runs the firmware upgrades, then one configuration
// worker per station that is still eligible, then fills in the firmware details and prints.
ExitCode RunApply(const CommonOptions& options, const std::string& file,
                  const ApplyOptions& apply) {
    const bool check = apply.check;
    std::vector<Desired> stations;
    FirmwareImages images;
    std::string why;
    // A file that cannot be read is a usage error; no station is contacted.
    if (!ReadDesiredFile(file, stations, why, &images)) {
        std::fprintf(stderr, "kestrelctl: %s\n", TerminalText(why).c_str());
        return ExitUsage;
    }
    // Every image is checked before any station is searched.
    for (const FirmwareImage& image : images) {
        // The first image that fails its check ends the run with that image's code.
        const ExitCode checked = CheckImageFile(image.image);
        if (checked != ExitOk) {
            std::fprintf(stderr, "kestrelctl: %s: firmware: %s: %s\n", TerminalText(file).c_str(),
                         image.version.c_str(), TerminalText(image.image).c_str());
            return checked;
        }
    }
    std::string password;
    // A dry run writes nothing, so the password stays empty and is passed to the workers as such.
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
    // Only a missing raw-frame capability aborts; other scan failures show up as stations not
    // found.
    if (scanFailure == ExitNoRawFrames) return scanFailure;

    // Parallel vectors indexed by station position in the file.
    std::vector<Outcome> outcomes(stations.size());
    std::vector<bool> configure(stations.size(), false);
    std::vector<std::optional<std::string>> wanted(stations.size());
    std::vector<FirmwareStep> steps;
    size_t foundCount = 0;
    for (size_t s = 0; s < stations.size(); ++s) {
        Outcome& outcome = outcomes[s];
        outcome.station = MacText(stations[s].address);
        if (!found[s].found) {
            outcome.result = "failed";
            outcome.error = "not found";
            outcome.code = ExitNoSuchStation;
            continue;
        }
        ++foundCount;
        configure[s] = true;
        const std::string before = FirmwareVersionOf(found[s].identity);
        wanted[s] = WantedFirmware(stations[s], Utf8FromLatin1(found[s].identity.Model()));
        // With no version wanted, or the version already running, the station is configured with
        // no upgrade step.
        if (!wanted[s] || VersionsMatch(*wanted[s], before)) continue;
        const FirmwareImage* image = ImageForVersion(images, *wanted[s]);
        if (!image) {
            // Nothing could bring the station there: it is left as it is.
            outcome.result = "failed";
            outcome.error = "firmware_version: asked " + *wanted[s] + ", the station runs " +
                            before + ", and the file's \"firmware\" names no image that brings it";
            outcome.changes = {"firmware_version " + before + " -> " + *wanted[s]};
            outcome.code = ExitUsage;
            configure[s] = false;
            continue;
        }
        // A dry run starts no upgrade; its worker compares the firmware instead.
        if (check) continue;
        FirmwareStep step;
        step.station = s;
        step.asked = *wanted[s];
        step.before = before;
        step.image = image;
        steps.push_back(step);
    }

    // The upgrades first, each verified, never every station found at once.
    if (!steps.empty()) {
        // Worked example: maxParallel 0 with 3 stations found gives min(4, 2) = 2. With 1 station
        // found, the cap is max(1,2)-1 = 1, so one upgrade at a time.
        size_t bound = apply.maxParallel > 0 ? static_cast<size_t>(apply.maxParallel)
                                             : static_cast<size_t>(FirmwareAtOnce);
        bound = std::min(bound, std::max<size_t>(foundCount, 2) - 1);
        size_t failed = 0;
        const std::vector<std::string> notStarted =
            RunFirmwareSteps(steps, stations, found, password, bound, apply.maxFailures, failed);
        // The one text used both as the reason for stations not started and on stderr.
        const std::string why = std::to_string(failed) + " firmware upgrade" +
                                (failed == 1 ? "" : "s") + " failed (--max-failures " +
                                std::to_string(apply.maxFailures) + ")";
        for (const FirmwareStep& step : steps) {
            const std::string station = MacText(stations[step.station].address);
            // A step counts as started unless its station's name is in the list of those not
            // started.
            const bool started =
                std::find(notStarted.begin(), notStarted.end(), station) == notStarted.end();
            // A successful upgrade leaves the station eligible for configuration.
            if (started && step.code == ExitOk) continue;
            FirmwareFailureOutcome(step, started, why, outcomes[step.station]);
            configure[step.station] = false;
        }
        if (!notStarted.empty())
            std::fprintf(stderr, "kestrelctl: %s: not started: %s\n", why.c_str(),
                         JoinedNames(notStarted).c_str());
        Messages().SetPrefix("");
    }

    // Then each station's configuration in a worker of its own, several at once.
    std::vector<WorkerJob> jobs;
    std::vector<size_t> jobStation;
    for (size_t s = 0; s < stations.size(); ++s) {
        if (!configure[s]) continue;
        // The worker compares the firmware only in a dry run: a real run
        // has just brought it there.
        Desired sent = stations[s];
        // The worker gets no model table. It gets a firmware version only in a dry run, where
        // nothing was upgraded.
        sent.modelFirmware.clear();
        sent.firmwareVersion = check ? wanted[s] : std::nullopt;
        jobs.push_back(StationJob("apply", outcomes[s].station, found[s].link, found[s].identity,
                                  password,
                                  {{"name", stations[s].name},
                                   {"desired", DesiredSettingsJson(sent)},
                                   {"check", check}}));
        jobStation.push_back(s);
    }
    // The configuration jobs have no stop condition, unlike the upgrades: every job is tried.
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
    // A job with no result word, or with a worker fault, is failed; a fault overrides even a
    // result that was reported.
    for (size_t j = 0; j < jobs.size(); ++j) {
        Outcome& outcome = outcomes[jobStation[j]];
        if (!outcome.result.empty() && faults[j].empty()) continue;
        outcome.result = "failed";
        outcome.error =
            "its worker " + (faults[j].empty() ? std::string("said no result") : faults[j]);
        outcome.code = ExitFailure;
    }
    // A station that names its firmware shows it in what was read back.
    for (size_t s = 0; s < stations.size(); ++s) {
        Outcome& outcome = outcomes[s];
        if (configure[s] && wanted[s] && outcome.verification &&
            outcome.verification->after.is_object())
            outcome.verification->after["firmware_version"] = FirmwareVersionOf(found[s].identity);
    }
    // Only steps whose upgrade succeeded: failed ones cleared configure above.
    for (const FirmwareStep& step : steps)
        if (configure[step.station]) AddFirmwareChange(step, outcomes[step.station]);
    Messages().SetPrefix("");
    if (options.json) {
        json out = json::array();
        for (const Outcome& o : outcomes) {
            json row = {{"station", o.station}, {"result", o.result}, {"changes", o.changes}};
            if (o.verification) {
                const json verification = VerificationJson(*o.verification);
                // Only these three keys of the verification go into a row.
                for (const char* key : {"verified", "after", "not_held"})
                    if (verification.contains(key)) row[key] = verification[key];
            }
            if (!o.error.empty()) row["error"] = o.error;
            // exit_code appears only on rows that did not succeed.
            if (o.code != ExitOk) row["exit_code"] = static_cast<int>(o.code);
            out.push_back(row);
        }
        std::cout << JsonDocument(out) << '\n';
    } else {
        auto print = [](const std::string& station, const std::string& result,
                        const std::string& detail) {
            // snprintf truncates past 4095 characters. The columns are 19 and 13 wide, and
            // trailing padding is trimmed when the detail is empty.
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
            // The error comes first and the changes follow in parentheses: "not found" alone, or
            // "e (a; b)" when both are present.
            if (!o.error.empty()) detail = o.error + (detail.empty() ? "" : " (" + detail + ")");
            print(o.station, o.result, detail);
        }
    }
    return ApplyExit(outcomes);
}

} // namespace kestrel::cli
