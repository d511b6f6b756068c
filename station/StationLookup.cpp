/*
 * Finds which link reaches each station address in a list. One identify worker per adapter asks
 * for the addresses while the serial station is identified in this process, and the first answer
 * taken for an address wins. The workers' message boxes and hints are set aside and replayed
 * afterwards, grouped by adapter. Addresses still unanswered are then looked for with a
 * discovery-only search, matched on the address each station announces. FindStationsByAddress
 * turns the results into station table rows, with the serial station at row 0 and the rest after
 * it.
 */
#include "station/StationLookup.h"

#include "link/LinkLayer.h"
#include "platform/RawFrameRight.h"
#include "station/Discovery.h"
#include "station/Protocol.h"
#include "station/ScanReplay.h"
#include "station/SharedState.h"

#include <algorithm>
#include <optional>

namespace kestrel {

namespace {

// The serial station's identity beside the lookup on the adapters.
std::optional<StationIdentity> IdentifySerialStation() {
    ProbeSerialPort();
    if (!SerialStationReachable()) return std::nullopt;
    // CurrentStation is left at SerialStation after this call, whether or not the identity query
    // answers.
    StationTable.CurrentStation = SerialStation;
    StationIdentity identity;
    if (!QueryStationIdentity(identity)) return std::nullopt;
    return identity;
}

// For an empty address list, all_of is true, so the waiting loop and the second search end at
// once.
bool AllFound(const std::vector<LookedUpStation>& stations) {
    return std::all_of(stations.begin(), stations.end(),
                       [](const LookedUpStation& station) { return station.found; });
}

// Takes the workers' answers in the order they came; the first for an
// address decides it. Message boxes and hints are kept for the replay.
void TakeAnswers(WorkerPool& pool, const std::vector<MacAddress>& addresses,
                 std::vector<LookedUpStation>& stations,
                 std::vector<std::vector<WorkerMessage>>& told) {
    for (size_t k = 0; k < pool.Count(); ++k) {
        auto& messages = pool[k].messages;
        while (!messages.empty()) {
            WorkerMessage message = std::move(messages.front());
            messages.pop_front();
            // Boxes and hints are kept per adapter and shown later by Replay, so they come out
            // grouped by adapter rather than interleaved as the workers sent them.
            if (message.kind == WorkerKind::Message || message.kind == WorkerKind::Hint)
                told[k].push_back(message);
            if (message.kind != WorkerKind::Identified) continue;
            const size_t n = message.index;
            // An index past the list, or one already found by the serial station or an earlier
            // message, is skipped: the first answer taken decides.
            if (n >= stations.size() || stations[n].found) continue;
            // k, the worker's position in the pool, is stored as the link index.
            stations[n] = {true, static_cast<int32_t>(k), message.identity};
            // It answered at this address: commands go there too, as they do
            // after a scan found that the station takes them only at its MAC.
            stations[n].identity.SetStationAddress(addresses[n]);
        }
    }
}

std::vector<AdapterOutcome> Replay(WorkerPool& pool,
                                   const std::vector<std::vector<WorkerMessage>>& told) {
    std::vector<AdapterOutcome> outcomes(AdapterList.size());
    for (size_t k = 0; k < told.size(); ++k) {
        for (const WorkerMessage& message : told[k]) {
            // Hints go to the raw-frame reporter; every other kept message is shown as its
            // adapter's and recorded in that adapter's outcome.
            if (message.kind == WorkerKind::Hint)
                ReportRawFrameHint(message.message.text);
            else
                ShowReplayed(message.message, k, outcomes[k]);
        }
    }
    // Faults are copied only for indices that both the pool and the outcomes have.
    for (size_t k = 0; k < pool.Count() && k < outcomes.size(); ++k)
        outcomes[k].fault = pool[k].fault;
    return outcomes;
}

// Discovery on every adapter, its message boxes already told, for the
// addresses that no station answered from.
void FindByAnnouncedAddress(const std::vector<MacAddress>& addresses,
                            std::vector<LookedUpStation>& stations) {
    // Nothing to search with no adapters, or when every address has already answered.
    if (AdapterList.empty() || AllFound(stations)) return;
    CollectedStationList rows;
    {
        RecordingMessageBox toldAlready;
        // withSerial is false because the serial station was already asked in
        // IdentifySerialStation; the found rows land in the station table, which is read below.
        SearchAdapters(rows, SearchDepth::DiscoveryOnly, false);
    }
    for (size_t n = 0; n < addresses.size(); ++n) {
        // The first table row announcing an address decides it; an address already found is not
        // matched again, since the loop condition checks found.
        for (int row = 0; row < StationTable.StationCount && !stations[n].found; ++row) {
            const StationIdentity& identity = StationTable.identities[static_cast<size_t>(row)];
            if (identity.StationAddress() != addresses[n]) continue;
            // Its reads try the source of this answer when the announced
            // address is silent (ReadCurrentStation).
            stations[n] = {true, StationTable.linkIndexes[static_cast<size_t>(row)], identity};
        }
    }
    // The discovery rows are dropped by resetting the count; FindStationsByAddress rebuilds the
    // table from the returned stations.
    StationTable.StationCount = 0;
}

} // namespace

std::vector<LookedUpStation> LookUpStations(const std::vector<MacAddress>& addresses,
                                            std::vector<AdapterOutcome>* outcomes) {
    std::vector<LookedUpStation> stations(addresses.size());
    std::vector<std::vector<WorkerMessage>> told(AdapterList.size());
    StationTable.StationCount = 0;
    WorkerPool pool(LookupWorkerBounds);
    for (const std::string& adapter : AdapterList)
        pool.Start("adapter " + adapter, AdapterRequest("identify", adapter, addresses));
    // The serial answer is placed before any worker's answer is taken, so a serial match wins over
    // an adapter answer for the same address.
    if (const auto serial = IdentifySerialStation()) {
        for (size_t n = 0; n < addresses.size(); ++n)
            if (addresses[n] == serial->StationAddress()) stations[n] = {true, SerialLink, *serial};
    }
    TakeAnswers(pool, addresses, stations, told);
    // Waits for more worker output only until every address is found or Hear returns false.
    while (!AllFound(stations) && pool.Hear())
        TakeAnswers(pool, addresses, stations, told);
    pool.StopAll();
    // A last pass takes whatever is still queued after the workers are stopped, so late message
    // boxes are replayed too.
    TakeAnswers(pool, addresses, stations, told);
    // Replay runs even when outcomes is null, so the message boxes are always shown.
    std::vector<AdapterOutcome> replayed = Replay(pool, told);
    if (outcomes) *outcomes = std::move(replayed);
    // The announced-address search runs after the replay, so the outcomes hold only the identify
    // workers' boxes.
    FindByAnnouncedAddress(addresses, stations);
    return stations;
}

std::vector<int> FindStationsByAddress(const std::vector<MacAddress>& addresses,
                                       std::vector<AdapterOutcome>* outcomes) {
    const std::vector<LookedUpStation> stations = LookUpStations(addresses, outcomes);
    StationTable.StationCount = 0;
    // The serial station keeps row 0, as in a scan.
    std::vector<int> rows(addresses.size(), -1);
    // If several addresses match the serial station, each gets row 0 and the last one's identity
    // stays there; StationCount stays 1.
    for (size_t n = 0; n < stations.size(); ++n) {
        if (!stations[n].found || stations[n].link != SerialLink) continue;
        rows[n] = 0;
        StationTable.identities[0] = stations[n].identity;
        StationTable.linkIndexes[0] = SerialLink;
        StationTable.StationCount = 1;
    }
    for (size_t n = 0; n < stations.size(); ++n) {
        // Rows beyond StationTableRows are not added, so those addresses keep -1. With addresses A
        // (serial), B (adapter 1) and C (not found), rows becomes {0, 1, -1} and StationCount 2.
        if (!stations[n].found || stations[n].link == SerialLink ||
            StationTable.StationCount >= StationTableRows)
            continue;
        const auto row = static_cast<size_t>(StationTable.StationCount);
        StationTable.identities[row] = stations[n].identity;
        // No configuration was read here, so the row's config is blanked and marked
        // NetworkTypeUnknown.
        StationTable.configs[row] = StationConfig{};
        StationTable.configs[row].networkType = NetworkTypeUnknown;
        StationTable.linkIndexes[row] = stations[n].link;
        rows[n] = StationTable.StationCount++;
    }
    return rows;
}

} // namespace kestrel
