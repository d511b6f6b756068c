// The scan engine that both front ends call: every adapter of AdapterList is
// searched at the same time, each by a worker process of its own (the
// running program's file started again in its worker mode; the link layer's
// state is process-wide, so one process per adapter keeps it apart), while
// the serial port's part runs in the calling process. Workers report as
// lines (station/WorkerLines.h); the caller gets rows and message boxes in
// the order the adapters have in the list, as a scan of one adapter after
// another would give them, each as soon as its place in that order is
// certain. The same workers run the front ends' jobs on single stations.
#pragma once

#include "platform/MessageBox.h"
#include "platform/StationList.h"
#include "station/StationRecords.h"
#include "station/WorkerLines.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

// What the scan heard from one adapter.
struct AdapterOutcome {
    // The message boxes its part showed, each shown once when its turn came.
    std::vector<ShownMessage> messages;
    // Its channel was opened and bound.
    bool bound = false;
    // Why its worker was stopped before it was done; empty when it was not.
    std::string fault;
    // The table's row limits may have kept some of its stations out of the
    // list (station/TableFullNote.h).
    bool tableFull = false;
    // kestrelctl's scan of every station: answers to its discovery lost on
    // the way in even when asked again (stations may be missing), and
    // whether as many stations answered as one adapter lists at most.
    int answersLost = 0;
    bool stationLimitReached = false;
};

enum class SearchDepth {
    Full,          // the window's scan: discovery, pauses, configuration reads
    DiscoveryOnly, // identities only, configurations left unread, no pauses
};

// Rebuilds the table and the list (the serial station, then each adapter's
// stations in answer order, within the table's row limits). Returns one
// outcome per adapter, in AdapterList order. A quit request ends it at once
// with every worker stopped.
std::vector<AdapterOutcome> SearchStations(StationListSink& list, SearchDepth depth);

// Finds stations by address without a scan (see station/StationLookup.h).
// Fills the table with the stations found (the serial station in row 0), in
// the order of the addresses, as far as it has rows, and returns each
// address's row, or -1.
std::vector<int> FindStationsByAddress(const std::vector<MacAddress>& addresses,
                                       std::vector<AdapterOutcome>* outcomes = nullptr);

// The file that workers add their capture parts to ("" for none).
void SetScanWorkerCapture(const std::string& file);
const std::string& ScanWorkerCapture();

// What a front end does in a worker: around its part of the scan, and the
// jobs it runs there by name (a job's request names its adapter, or none for
// the serial station; it returns the worker's exit status).
struct ScanWorkerSetup {
    std::function<void(const std::string& captureFile)> startCapture;
    std::function<void()> finishCapture;
    std::map<std::string, std::function<int(const WorkerRequest&)>> jobs;
};

// When the program was started as a scan worker, runs the worker and returns
// its exit status; else nothing. Called first in main(), before any thread
// starts and before the GUI exists.
std::optional<int> RunScanWorkerIfAsked(int argc, char** argv, const ScanWorkerSetup& setup = {});

// In a worker: one line to the parent.
void SayToParent(const std::string& line);

} // namespace kestrel
