/*
 * Runs kestrelctl's scan over all adapters at once. One pool worker per adapter does discovery,
 * and the reads when asked, while the calling process probes the serial station. The main loop
 * drains each worker's message queue into its AdapterSearch, keeping its stations, their reads and
 * its shown messages, until every search has ended or the pool stops hearing. Only after every
 * worker is stopped are the kept messages replayed and the stations appended, adapter by adapter.
 * Output and rows therefore come in AdapterList order whichever worker finished first.
 */
#include "station/EveryStationScan.h"

#include "platform/RawFrameRight.h"
#include "station/ScanReplay.h"
#include "station/SharedState.h"
#include "station/StationLocking.h"
#include "station/StationTable.h"
#include "station/WorkerPool.h"

#include <algorithm>
#include <optional>

namespace kestrel {

namespace {

// One station an adapter's discovery found, and what its read brought.
struct StationRead {
    FoundStation found;
    std::optional<FoundStation> read;
};

// Per-adapter state while its worker runs: worker is its index in the pool, messages are those
// held back for Replay.
struct AdapterSearch {
    size_t worker = 0;
    bool done = false;
    size_t found = 0; // what its "found" said: no more stations are taken
    std::vector<WorkerMessage> messages;
    std::vector<StationRead> stations;
};

// Only plain messages and raw-frame hints are held back; Found, Station, Read, Lost and End are
// consumed into the search and its outcome instead.
bool KeptForReplay(const WorkerMessage& message) {
    return message.kind == WorkerKind::Message || message.kind == WorkerKind::Hint;
}

// Takes what the adapter's worker said: its stations as discovery found
// them, each one's read as it ends, and whether it is over. A station whose
// read never came (the worker ended early) stays listed unread.
void TakeWhatWasSaid(WorkerPool& pool, AdapterSearch& search, AdapterOutcome& outcome) {
    PoolWorker& worker = pool[search.worker];
    while (!worker.messages.empty()) {
        const WorkerMessage message = std::move(worker.messages.front());
        worker.messages.pop_front();
        // Only the first Found counts. Its count, capped at MostStationsPerAdapter, bounds how
        // many Station messages are kept; a count of 5000 keeps 4096 and marks the limit reached.
        if (message.kind == WorkerKind::Found && !outcome.bound) {
            outcome.bound = true;
            search.found = std::min(static_cast<size_t>(message.count), MostStationsPerAdapter);
            outcome.stationLimitReached = search.found == MostStationsPerAdapter;
        }
        if (message.kind == WorkerKind::Lost) outcome.answersLost = message.count;
        // Stations beyond that bound are dropped. A Read whose index is out of range or already
        // filled is ignored, so a repeated Read never replaces the first.
        if (message.kind == WorkerKind::Station && search.stations.size() < search.found)
            search.stations.emplace_back().found = message.station;
        if (message.kind == WorkerKind::Read && message.index < search.stations.size() &&
            !search.stations[message.index].read)
            search.stations[message.index].read = message.station;
        if (KeptForReplay(message)) search.messages.push_back(message);
        // End marks the search done and carries the worker's fault into the adapter's outcome.
        if (message.kind == WorkerKind::End) {
            search.done = true;
            outcome.fault = worker.fault;
        }
    }
}

bool SearchOver(const std::vector<AdapterSearch>& searches) {
    for (const AdapterSearch& search : searches)
        if (!search.done) return false;
    return true;
}

// Hints go to the raw-frame hint report; everything else is shown as that adapter's replayed
// output.
void Replay(const std::vector<WorkerMessage>& messages, size_t adapter, AdapterOutcome& outcome) {
    for (const WorkerMessage& message : messages) {
        if (message.kind == WorkerKind::Hint)
            ReportRawFrameHint(message.message.text);
        else
            ShowReplayed(message.message, adapter, outcome);
    }
}

} // namespace

EveryStationScan ScanEveryStation(bool withSerial, bool readConfigs) {
    EveryStationScan scan;
    scan.adapters.resize(AdapterList.size());
    // The table starts empty so that the serial row, when added, lands in row 0.
    StationTable.StationCount = 0;
    WorkerPool pool(ScanWorkerBounds);
    std::vector<AdapterSearch> searches(AdapterList.size());
    // Every adapter's worker is started before the serial probe, so the serial queries overlap the
    // network searches.
    for (size_t k = 0; k < AdapterList.size(); ++k) {
        WorkerRequest request =
            AdapterRequest(readConfigs ? "read-every" : "discover-every", AdapterList[k]);
        request.lockWaitMs = StationLockWaitMs;
        request.accessList = ReadsAccessLists;
        searches[k].worker = pool.Start("adapter " + AdapterList[k], request);
    }
    if (withSerial) {
        ProbeSerialPort();
        if (SerialStationReachable()) {
            CollectedStationList list;
            AddSerialRow(list);
            FoundStation serial;
            serial.identity = StationTable.identities[0];
            serial.config = StationTable.configs[0];
            // The first cell of the collected serial row is its address text.
            serial.addressText = list.rows.front()[0];
            if (ReadsAccessLists) serial.access = ReadStationAccessList();
            scan.stations.push_back({serial, SerialLink});
        }
    }
    // Drains every queue, then waits for more. The loop ends once all searches are done or Hear
    // returns false, and StopAll then stops any worker still running.
    while (true) {
        for (size_t k = 0; k < searches.size(); ++k)
            TakeWhatWasSaid(pool, searches[k], scan.adapters[k]);
        pool.ForgetEnded();
        if (SearchOver(searches) || !pool.Hear()) break;
    }
    pool.StopAll();
    // A station whose read never came falls back to its discovery answer, so it is listed with its
    // configuration unread.
    for (size_t k = 0; k < searches.size(); ++k) {
        Replay(searches[k].messages, k, scan.adapters[k]);
        for (const StationRead& station : searches[k].stations)
            scan.stations.push_back(
                {station.read.value_or(station.found), static_cast<int32_t>(k)});
    }
    return scan;
}

} // namespace kestrel
