// export: the desired state of every station found, in the form apply takes,
// so that a backup applied back to the same stations changes nothing. The
// output depends only on the stations: keys in address order, no time stamp,
// and never a password.
#include "cli/Commands.h"
#include "station/AccessControl.h"
#include "station/Information.h"
#include "station/Latin1Utf8.h"
#include "station/Protocol.h"
#include "station/SharedState.h"
#include "station/StationLink.h"
#include "station/StationTable.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>

namespace kestrel::cli {

using nlohmann::json;

namespace {

// apply takes only these three words; a repeater (or an unknown type) is
// left out, and apply then keeps the station's type.
const char* TypeWordOf(int32_t networkType) {
    switch (networkType) {
    case NetworkTypeInfrastructure:
        return "infrastructure";
    case NetworkTypeAdHoc:
        return "ad-hoc";
    case NetworkTypeAccessPoint:
        return "ap";
    default:
        return nullptr;
    }
}

bool ReadAccessOfCurrent(json& access, std::string& why) {
    if (!OpenStationLink()) {
        why = "the adapter does not open";
        return false;
    }
    ReadCurrentStation();
    AccessMode mode;
    const bool read = QueryAccessMode(mode) && ReadAccessList(AccessTable);
    CloseStationLink();
    if (!read) {
        why = "the station did not send its access list";
        return false;
    }
    json list = json::array();
    for (int i = 0; i < AccessTable.count; ++i)
        list.push_back(Utf8FromLatin1(AccessTable.Entry(i)));
    access = {{"mode", mode == AccessMode::Include ? "include" : "exclude"}, {"list", list}};
    return true;
}

bool DesiredStateOfRow(const CommonOptions& options, const ScannedRow& row, int tableRow,
                       json& state, std::string& why) {
    const StationConfig& config = row.config;
    if (config.networkType == NetworkTypeUnknown && TextOf(config.addressText).empty()) {
        why = "the station did not answer the configuration queries";
        return false;
    }
    state = json::object();
    if (const char* type = TypeWordOf(config.networkType)) state["type"] = type;
    state["essid"] = Utf8FromLatin1(TextOf(config.essid));
    state["channel"] = config.channel;
    StationTable.CurrentStation = row.linkIndex == SerialLink ? SerialStation : tableRow;
    const HeldStation held(options, false);
    if (held.Result() != ExitOk) {
        why = held.Why();
        return false;
    }
    json access;
    if (!ReadAccessOfCurrent(access, why)) return false;
    state["access"] = access;
    return true;
}

} // namespace

ExitCode RunExport(const CommonOptions& options) {
    if (!StartProgram(options)) return ExitUsage;
    ExitCode failure = ExitOk;
    const std::vector<ScannedRow> rows = ScanAll(failure);
    if (failure == ExitNoRawFrames) return failure;
    json out = json::object();
    bool anyFailed = false;
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::string key = MacText(rows[r].identity.StationAddress());
        // A station seen on two adapters is one entry, read on the first.
        if (out.contains(key)) continue;
        Messages().SetPrefix(key + ": ");
        json state;
        std::string why;
        if (DesiredStateOfRow(options, rows[r], static_cast<int>(r), state, why)) {
            out[key] = state;
        } else {
            std::fprintf(stderr, "kestrelctl: %s: %s\n", key.c_str(), why.c_str());
            anyFailed = true;
        }
    }
    Messages().SetPrefix("");
    std::cout << out.dump(2) << '\n';
    return anyFailed ? ExitSomeFailed : ExitOk;
}

} // namespace kestrel::cli
