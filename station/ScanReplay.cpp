#include "station/ScanReplay.h"

#include "link/LinkLayer.h"
#include "platform/RawFrameRight.h"
#include "station/Discovery.h"
#include "station/SharedState.h"
#include "station/StationTable.h"
#include "station/TableFullNote.h"

#include <algorithm>
#include <optional>

namespace kestrel {

namespace {

std::string scanWorkerCapture;

// Per adapter: what its worker found (-1 until it said) and whether it was
// told how many to take.
struct AdapterProgress {
    int found = -1;
    bool takenSent = false;
};

// How many of an adapter's found stations a scan takes behind rows filled
// rows: up to 15 rows in all, one per adapter from then on, 30 at most.
int TakenBehind(int rows, int found) {
    const int capacity = DiscoveryCapacity(rows);
    if (capacity <= 0) return 0;
    return StationsThatFit(rows, std::min(found, capacity));
}

// Notes every "found" that has arrived, unread; a worker that ended without
// one found nothing.
void NoteFound(WorkerPool& pool, std::vector<AdapterProgress>& progress, bool awaitsTaken) {
    for (size_t k = 0; k < pool.Count(); ++k) {
        if (progress[k].found >= 0) continue;
        for (const WorkerMessage& message : pool[k].messages) {
            if (message.kind != WorkerKind::Found) continue;
            progress[k].found = message.count;
            if (awaitsTaken) pool.AwaitsParent(k);
            break;
        }
        if (progress[k].found < 0 && pool[k].ended) progress[k].found = 0;
    }
}

// Tells each worker how many of its stations to read, as soon as the rows
// before its adapter are known.
void SendTakenCounts(WorkerPool& pool, std::vector<AdapterProgress>& progress, int serialRows) {
    int rows = serialRows;
    for (size_t k = 0; k < pool.Count(); ++k) {
        if (progress[k].found < 0) return;
        const int taken = TakenBehind(rows, progress[k].found);
        if (!progress[k].takenSent) pool.Send(k, TakenLine(taken));
        progress[k].takenSent = true;
        rows += taken;
    }
}

void AddFoundRow(StationListSink& list, int adapter, const FoundStation& station) {
    const auto row = static_cast<size_t>(StationTable.StationCount);
    StationTable.identities[row] = station.identity;
    StationTable.configs[row] = station.config;
    StationTable.linkIndexes[row] = adapter;
    list.AddRow(MakeStationRow(station.addressText, false, station.identity, station.config));
    ++StationTable.StationCount;
}

// One adapter's turn, as far as its worker has reported: its message boxes
// and rows in the order they happened. An adapter met with the table full is
// passed over whole, messages included, as the scan has always done. True
// when the turn is over.
class AdapterTurn {
  public:
    AdapterTurn(int adapter, AdapterOutcome& outcome)
        : adapter_(adapter), first_(StationTable.StationCount),
          skipped_(DiscoveryCapacity(first_) <= 0), outcome_(outcome) {}

    bool Replay(PoolWorker& worker, StationListSink& list) {
        while (!worker.messages.empty()) {
            const WorkerMessage message = std::move(worker.messages.front());
            worker.messages.pop_front();
            if (message.kind == WorkerKind::End) {
                outcome_.fault = worker.fault;
                if (outcome_.bound && !skipped_)
                    StationTable.CurrentStation = StationTable.StationCount;
                return true;
            }
            // Even an adapter passed over tells whether it had stations to list.
            if (message.kind == WorkerKind::Found) NoteFound(message.count);
            if (skipped_) continue;
            Replay(message, list);
        }
        return false;
    }

  private:
    void NoteFound(int found) {
        taken_ = TakenBehind(first_, found);
        outcome_.tableFull = TableLeftStationsOut(found, taken_);
    }

    void Replay(const WorkerMessage& message, StationListSink& list) {
        switch (message.kind) {
        case WorkerKind::Message:
            ShowReplayed(message.message, static_cast<size_t>(adapter_), outcome_);
            break;
        case WorkerKind::Hint:
            ReportRawFrameHint(message.message.text);
            break;
        case WorkerKind::Found:
            outcome_.bound = true;
            StationTable.CurrentStation = first_;
            if (first_ < StationTableRows)
                StationTable.linkIndexes[static_cast<size_t>(first_)] = adapter_;
            break;
        case WorkerKind::Station:
            if (added_ < taken_) {
                AddFoundRow(list, adapter_, message.station);
                ++added_;
            }
            break;
        default:
            // Kinds of other work are no part of a scan: passed over.
            break;
        }
    }

    int adapter_;
    int first_;
    bool skipped_;
    AdapterOutcome& outcome_;
    int taken_ = 0;
    int added_ = 0;
};

} // namespace

void ShowReplayed(const ShownMessage& message, size_t adapter, AdapterOutcome& outcome) {
    outcome.messages.push_back(message);
    ShowMessageFrom(AdapterList[adapter], message.text, message.title, message.icon);
}

std::vector<AdapterOutcome> SearchAdapters(StationListSink& list, SearchDepth depth,
                                           bool withSerial) {
    std::vector<AdapterOutcome> outcomes(AdapterList.size());
    StationTable.StationCount = 0;
    list.DeleteAllRows();
    const bool full = depth == SearchDepth::Full;
    WorkerPool pool(full ? ScanWorkerBounds : LookupWorkerBounds);
    for (const std::string& adapter : AdapterList)
        pool.Start("adapter " + adapter, AdapterRequest(full ? "scan" : "discover", adapter));
    if (withSerial) {
        ProbeSerialPort();
        if (SerialStationReachable()) AddSerialRow(list);
    }
    const int serialRows = StationTable.StationCount;
    std::vector<AdapterProgress> progress(pool.Count());
    size_t turn = 0;
    std::optional<AdapterTurn> current;
    while (turn < pool.Count()) {
        NoteFound(pool, progress, full);
        if (full) SendTakenCounts(pool, progress, serialRows);
        if (!current) current.emplace(static_cast<int>(turn), outcomes[turn]);
        if (current->Replay(pool[turn], list)) {
            current.reset();
            ++turn;
            continue;
        }
        if (!pool.Hear()) break;
    }
    pool.StopAll();
    return outcomes;
}

std::vector<AdapterOutcome> ScanStations(StationListSink& list) {
    return SearchStations(list, SearchDepth::Full);
}

std::vector<AdapterOutcome> SearchStations(StationListSink& list, SearchDepth depth) {
    return SearchAdapters(list, depth, true);
}

WorkerRequest AdapterRequest(const std::string& mode, const std::string& adapter,
                             const std::vector<MacAddress>& addresses) {
    WorkerRequest request;
    request.mode = mode;
    request.adapter = adapter;
    request.capture = scanWorkerCapture;
    request.addresses = addresses;
    return request;
}

void SetScanWorkerCapture(const std::string& file) {
    scanWorkerCapture = file;
}

const std::string& ScanWorkerCapture() {
    return scanWorkerCapture;
}

} // namespace kestrel
