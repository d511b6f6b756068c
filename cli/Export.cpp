// export: the desired state of every station found, in the form apply takes,
// so that a backup applied back to the same stations changes nothing. The
// output depends only on the stations: keys in address order, no time stamp,
// and never a password. Each station is read afresh in one conversation, in
// a worker of its own, the stations at once; a station whose read left a
// query unanswered is named and not written, and a value apply cannot send
// back is left out and named. An export that found no station at all is a
// failure, said on standard error: its empty object must never pass for the
// backup of a site (a power cut, a switch down).
#include "cli/Capture.h"
#include "cli/Commands.h"
#include "cli/ExportEntry.h"
#include "cli/HistoryRecord.h"
#include "cli/PrintedText.h"
#include "cli/StationBusy.h"
#include "cli/StationJobs.h"
#include "station/EveryStationScan.h"
#include "station/SharedState.h"
#include "station/StationLink.h"
#include "station/StationTable.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>

namespace kestrel::cli {

using nlohmann::json;

namespace {

std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

// What one station's export job says in its result's detail: why it failed,
// or what it read.
json EntryJson(const ExportedEntry& entry) {
    json leftOut = json::array();
    for (const LeftOutField& left : entry.leftOut)
        leftOut.push_back({{"field", left.field}, {"reason", left.reason}});
    return {{"unanswered", entry.unanswered}, {"state", entry.state}, {"left_out", leftOut}};
}

bool IsTextArray(const json& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
}

// The entry a worker sent back; nothing for anything but what EntryJson wrote.
std::optional<ExportedEntry> EntryOfJson(const std::string& text) {
    const json value = json::parse(text, nullptr, false);
    if (!value.is_object() || !value.contains("unanswered") || !value.contains("state") ||
        !value.contains("left_out") || !IsTextArray(value["unanswered"]) ||
        !value["left_out"].is_array())
        return std::nullopt;
    ExportedEntry entry;
    entry.unanswered = value["unanswered"].get<std::vector<std::string>>();
    entry.state = value["state"];
    if (entry.unanswered.empty() && !entry.state.is_object()) return std::nullopt;
    for (const json& left : value["left_out"]) {
        if (!left.is_object() || !left.contains("field") || !left["field"].is_string() ||
            !left.contains("reason") || !left["reason"].is_string())
            return std::nullopt;
        entry.leftOut.push_back(
            {left["field"].get<std::string>(), left["reason"].get<std::string>()});
    }
    return entry;
}

// One station's export read, in its worker: held, its link open, read in one
// conversation.
JobResult ExportStation() {
    JobResult result;
    result.outcome = "failed";
    const HeldStation held(JobOptions(), false);
    if (held.Result() != ExitOk) {
        result.code = held.Result();
        result.detail = held.Why();
        return result;
    }
    if (!OpenStationLink()) {
        result.code = ExitFailure;
        result.detail = "the adapter does not open";
        return result;
    }
    const StationAnswers answers = ReadStationAnswers();
    CloseStationLink();
    result.code = ExitOk;
    result.outcome = "read";
    result.detail = EntryJson(ExportEntryOf(answers)).dump();
    return result;
}

} // namespace

int RunExportJob(const WorkerRequest& request) {
    json fields;
    JobResult result;
    result.code = TakeUpStationJob(request, fields);
    result.outcome = "failed";
    if (result.code == ExitOk) result = ExportStation();
    ReportJobResult(result);
    FlushCapture();
    return 0;
}

ExitCode RunExport(const CommonOptions& options) {
    if (!StartProgram(options)) return ExitUsage;
    ExitCode failure = ExitOk;
    const std::vector<ScannedRow> rows = ScanAll(failure);
    if (failure == ExitNoRawFrames) return failure;
    // Every station is read afresh in a worker of its own, the reads at once.
    std::vector<std::string> keys;
    std::vector<const ScannedRow*> keyRows;
    std::vector<WorkerJob> jobs;
    std::set<std::string> seen;
    for (const ScannedRow& row : rows) {
        const std::string key = MacText(row.identity.StationAddress());
        // A station seen on two adapters is one entry, read on the first.
        if (!seen.insert(key).second) continue;
        keys.push_back(key);
        keyRows.push_back(&row);
        jobs.push_back(StationJob("export", key, row.linkIndex, row.identity, "", json::object()));
    }
    std::vector<std::optional<JobResult>> results(jobs.size());
    const std::vector<std::string> faults = RunStationJobs(
        jobs, StationReadsAtOnce, StationJobBounds(), [&](size_t j, const WorkerMessage& message) {
            if (message.kind == WorkerKind::Result) results[j] = message.result;
        });
    json out = json::object();
    json report = {{"failed", json::array()}, {"left_out", json::array()}};
    std::vector<RecordedStation> read;
    for (size_t j = 0; j < jobs.size(); ++j) {
        const std::string& key = keys[j];
        const std::optional<ExportedEntry> entry = results[j] && results[j]->code == ExitOk
                                                       ? EntryOfJson(results[j]->detail)
                                                       : std::nullopt;
        if (!entry) {
            const std::string why =
                results[j] && !results[j]->detail.empty()
                    ? results[j]->detail
                    : "its worker " +
                          (faults[j].empty() ? std::string("said no result") : faults[j]);
            std::fprintf(stderr, "kestrelctl: %s: not written: %s\n", key.c_str(),
                         TerminalText(why).c_str());
            report["failed"].push_back({{"station", key}, {"error", why}});
            continue;
        }
        if (!entry->unanswered.empty()) {
            std::fprintf(stderr,
                         "kestrelctl: %s: not written: the station did not answer every query "
                         "(unanswered: %s)\n",
                         key.c_str(), Joined(entry->unanswered).c_str());
            report["failed"].push_back({{"station", key}, {"unanswered", entry->unanswered}});
            continue;
        }
        for (const LeftOutField& left : entry->leftOut) {
            std::fprintf(stderr, "kestrelctl: %s: %s left out: %s\n", key.c_str(),
                         left.field.c_str(), TerminalText(left.reason).c_str());
            report["left_out"].push_back(
                {{"station", key}, {"field", left.field}, {"reason", left.reason}});
        }
        out[key] = entry->state;
        read.push_back({key, WithIdentity(keyRows[j]->identity, entry->state)});
    }
    RecordReadStations("export", read);
    std::cout << JsonDocument(out) << '\n';
    // Standard output stays the file apply takes; the report goes beside it.
    if (options.json) std::fprintf(stderr, "%s\n", JsonDocument(report, -1).c_str());
    if (!report["failed"].empty()) return ExitSomeFailed;
    if (keys.empty()) {
        std::fputs("kestrelctl: no station answered: nothing exported\n", stderr);
        return failure != ExitOk ? failure : ExitNoAnswer;
    }
    // An adapter that did not open may have hidden stations from the export.
    return failure;
}

} // namespace kestrel::cli
