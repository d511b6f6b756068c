#include "station/EveryStationScan.h"

#include "platform/RawFrameRight.h"
#include "station/ScanReplay.h"
#include "station/SharedState.h"
#include "station/StationLocking.h"
#include "station/StationTable.h"
#include "station/WorkerPool.h"

#include <algorithm>
#include <deque>
#include <optional>

namespace kestrel {

namespace {

// One station an adapter's discovery found, and what its read brought.
struct StationRead {
    FoundStation found;
    std::optional<FoundStation> read;
    size_t worker = 0;
    bool done = false;
    std::vector<WorkerMessage> messages; // its message boxes and hints, shown in row order
};

struct AdapterSearch {
    size_t worker = 0;
    bool done = false;
    size_t found = 0; // what its "found" said: no more stations are taken
    std::vector<WorkerMessage> messages;
    std::vector<StationRead> stations;
    std::deque<size_t> waiting;  // stations found and not yet being read
    std::vector<size_t> reading; // stations being read: each pass looks at these alone
};

bool KeptForReplay(const WorkerMessage& message) {
    return message.kind == WorkerKind::Message || message.kind == WorkerKind::Hint;
}

// Takes what the adapter's discovery worker said: its stations, each queued
// for its read, and whether it is over.
void TakeDiscovery(WorkerPool& pool, AdapterSearch& search, AdapterOutcome& outcome,
                   bool readConfigs) {
    PoolWorker& worker = pool[search.worker];
    while (!worker.messages.empty()) {
        const WorkerMessage message = std::move(worker.messages.front());
        worker.messages.pop_front();
        if (message.kind == WorkerKind::Found && !outcome.bound) {
            outcome.bound = true;
            search.found = std::min(static_cast<size_t>(message.count), MostStationsPerAdapter);
            outcome.stationLimitReached = search.found == MostStationsPerAdapter;
        }
        if (message.kind == WorkerKind::Lost) outcome.answersLost = message.count;
        if (message.kind == WorkerKind::Station && search.stations.size() < search.found) {
            StationRead& station = search.stations.emplace_back();
            station.found = message.station;
            if (readConfigs) search.waiting.push_back(search.stations.size() - 1);
        }
        if (KeptForReplay(message)) search.messages.push_back(message);
        if (message.kind == WorkerKind::End) {
            search.done = true;
            outcome.fault = worker.fault;
        }
    }
}

// Takes what a station's read worker said. A worker that ended without its
// station line leaves the station unread (the pool has said why).
void TakeRead(WorkerPool& pool, StationRead& station) {
    PoolWorker& worker = pool[station.worker];
    while (!worker.messages.empty()) {
        const WorkerMessage message = std::move(worker.messages.front());
        worker.messages.pop_front();
        if (message.kind == WorkerKind::Station && !station.read) station.read = message.station;
        if (KeptForReplay(message)) station.messages.push_back(message);
        if (message.kind == WorkerKind::End) {
            station.done = true;
            // Reaped now: a scan of many stations keeps no zombies waiting.
            worker.process.Kill();
        }
    }
}

void StartReads(WorkerPool& pool, AdapterSearch& search, const std::string& adapter) {
    while (!search.waiting.empty() && search.reading.size() < StationReadsAtOnce) {
        const size_t next = search.waiting.front();
        StationRead& station = search.stations[next];
        search.waiting.pop_front();
        WorkerRequest request = AdapterRequest("read", adapter);
        request.identity = station.found.identity;
        request.lockWaitMs = StationLockWaitMs;
        request.accessList = ReadsAccessLists;
        station.worker = pool.Start("station " + station.found.addressText, request);
        search.reading.push_back(next);
    }
}

bool SearchOver(const std::vector<AdapterSearch>& searches) {
    for (const AdapterSearch& search : searches)
        if (!search.done || !search.waiting.empty() || !search.reading.empty()) return false;
    return true;
}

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
    StationTable.StationCount = 0;
    WorkerPool pool(ScanWorkerBounds);
    std::vector<AdapterSearch> searches(AdapterList.size());
    for (size_t k = 0; k < AdapterList.size(); ++k)
        searches[k].worker = pool.Start("adapter " + AdapterList[k],
                                        AdapterRequest("discover-every", AdapterList[k]));
    if (withSerial) {
        ProbeSerialPort();
        if (SerialStationReachable()) {
            CollectedStationList list;
            AddSerialRow(list);
            FoundStation serial;
            serial.identity = StationTable.identities[0];
            serial.config = StationTable.configs[0];
            serial.addressText = list.rows.front()[0];
            if (ReadsAccessLists) serial.access = ReadStationAccessList();
            scan.stations.push_back({serial, SerialLink});
        }
    }
    while (true) {
        for (size_t k = 0; k < searches.size(); ++k) {
            AdapterSearch& search = searches[k];
            TakeDiscovery(pool, search, scan.adapters[k], readConfigs);
            for (const size_t n : search.reading)
                TakeRead(pool, search.stations[n]);
            std::erase_if(search.reading, [&](size_t n) { return search.stations[n].done; });
            StartReads(pool, search, AdapterList[k]);
        }
        pool.ForgetEnded();
        if (SearchOver(searches) || !pool.Hear()) break;
    }
    pool.StopAll();
    for (size_t k = 0; k < searches.size(); ++k) {
        Replay(searches[k].messages, k, scan.adapters[k]);
        for (const StationRead& station : searches[k].stations) {
            Replay(station.messages, k, scan.adapters[k]);
            scan.stations.push_back(
                {station.read.value_or(station.found), static_cast<int32_t>(k)});
        }
    }
    return scan;
}

} // namespace kestrel
