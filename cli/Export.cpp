// export: the desired state of every station found, in the form apply takes,
// so that a backup applied back to the same stations changes nothing. The
// output depends only on the stations: keys in address order, no time stamp,
// and never a password. Each station is read afresh in one conversation; a
// station whose read left a query unanswered is named and not written, and a
// value apply cannot send back is left out and named.
#include "cli/Commands.h"
#include "cli/ExportEntry.h"
#include "cli/StationBusy.h"
#include "station/SharedState.h"
#include "station/StationLink.h"
#include "station/StationTable.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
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

} // namespace

ExitCode RunExport(const CommonOptions& options) {
    if (!StartProgram(options)) return ExitUsage;
    ExitCode failure = ExitOk;
    const std::vector<ScannedRow> rows = ScanAll(failure);
    if (failure == ExitNoRawFrames) return failure;
    json out = json::object();
    json report = {{"failed", json::array()}, {"left_out", json::array()}};
    std::set<std::string> seen;
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::string key = MacText(rows[r].identity.StationAddress());
        // A station seen on two adapters is one entry, read on the first.
        if (!seen.insert(key).second) continue;
        Messages().SetPrefix(key + ": ");
        StationTable.CurrentStation =
            rows[r].linkIndex == SerialLink ? SerialStation : static_cast<int>(r);
        const HeldStation held(options, false);
        if (held.Result() != ExitOk) {
            std::fprintf(stderr, "kestrelctl: %s: not written: %s\n", key.c_str(),
                         held.Why().c_str());
            report["failed"].push_back({{"station", key}, {"error", held.Why()}});
            continue;
        }
        if (!OpenStationLink()) {
            std::fprintf(stderr, "kestrelctl: %s: not written: the adapter does not open\n",
                         key.c_str());
            report["failed"].push_back({{"station", key}, {"error", "the adapter does not open"}});
            continue;
        }
        const StationAnswers answers = ReadStationAnswers();
        CloseStationLink();
        const ExportedEntry entry = ExportEntryOf(answers);
        if (!entry.unanswered.empty()) {
            std::fprintf(stderr,
                         "kestrelctl: %s: not written: the station did not answer every query "
                         "(unanswered: %s)\n",
                         key.c_str(), Joined(entry.unanswered).c_str());
            report["failed"].push_back({{"station", key}, {"unanswered", entry.unanswered}});
            continue;
        }
        for (const LeftOutField& left : entry.leftOut) {
            std::fprintf(stderr, "kestrelctl: %s: %s left out: %s\n", key.c_str(),
                         left.field.c_str(), left.reason.c_str());
            report["left_out"].push_back(
                {{"station", key}, {"field", left.field}, {"reason", left.reason}});
        }
        out[key] = entry.state;
    }
    Messages().SetPrefix("");
    std::cout << out.dump(2) << '\n';
    // Standard output stays the file apply takes; the report goes beside it.
    if (options.json) std::fprintf(stderr, "%s\n", report.dump().c_str());
    return report["failed"].empty() ? ExitOk : ExitSomeFailed;
}

} // namespace kestrel::cli
