// The conversation between a program and its worker processes, in one
// place: every line either side writes, and the parent's reader of worker
// lines. Each line is one JSON object ended by a line feed. The parent's
// first line is a request naming what the worker does; the worker's first
// line is its hello, carrying the conversation's version. A worker line that
// is not exactly one of the kinds below, each field of its type and in its
// range, is a fault of that worker: the reader says so and never throws.
#pragma once

#include "platform/MessageBox.h"
#include "station/Discovery.h"
#include "station/StationRecords.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

inline constexpr int WorkerLinesVersion = 1;

// Bytes as lower-case hex digits, and back: exactly two digits a byte.
std::string HexText(std::span<const uint8_t> bytes);
bool BytesOfHexText(std::string_view text, std::span<uint8_t> out);

// ---- Parent to worker ----

// What one worker does. Adapter work ("scan", "discover", "identify",
// "discover-every" and "read-every") names an
// adapter of the adapter list; a job that a front end registered (see
// ScanEngine.h) carries its own fields in job.
struct WorkerRequest {
    int version = WorkerLinesVersion;
    int64_t parent = 0;
    std::string mode;
    std::string adapter;
    std::string capture;
    std::vector<MacAddress> addresses; // identify: the addresses asked for
    std::string job;                   // a job's own fields (a JSON object's text)
    int lockWaitMs = -1;     // read-every: how long a busy station is waited for (-1: the default)
    bool accessList = false; // read-every: each station's access list too (ReadsAccessLists)
};

std::string RequestLine(const WorkerRequest& request);
std::optional<WorkerRequest> ParseRequestLine(std::string_view line);
// The scan's answer to "found": how many stations the worker reads.
std::string TakenLine(int taken);
std::optional<int> ParseTakenLine(std::string_view line);

// ---- Worker to parent ----

enum class WorkerKind {
    Hello,      // version
    Found,      // count: stations discovery stored
    Station,    // station: one found station
    Identified, // index, identity: the station at addresses[index] answered
    Message,    // message: a message box to show at the adapter's turn
    Hint,       // message.text: the raw-frame right or its helper is missing
    Progress,   // bytes, size: a job's progress
    Result,     // result: a job's outcome
    Lost,       // count: answers to discovery lost on the way in
    Read,       // index, station: the station found at index (in the order of the
                // station lines), read
    End,        // the worker is done
};

// A job's outcome: its exit code and what it has to say.
struct JobResult {
    int code = 0;
    std::string outcome;
    std::string detail;
    std::vector<std::string> changes;
    // What the station held when read back after a write, as a JSON
    // document; empty when nothing was read back.
    std::string verification;
};

struct WorkerMessage {
    WorkerKind kind = WorkerKind::End;
    int version = 0;
    int count = 0;
    FoundStation station{};
    size_t index = 0;
    StationIdentity identity{};
    ShownMessage message{};
    int64_t bytes = 0;
    int64_t size = 0;
    JobResult result{};
};

std::string HelloLine();
std::string FoundLine(int count);
std::string LostLine(uint32_t answers);
std::string StationLine(const FoundStation& station);
std::string ReadLine(size_t index, const FoundStation& station);
std::string IdentifiedLine(size_t index, const StationIdentity& identity);
std::string MessageLine(const ShownMessage& message);
std::string HintLine(const std::string& hint);
std::string ProgressLine(int64_t bytes, int64_t size);
std::string ResultLine(const JobResult& result);
std::string EndLine();

// The most stations a worker reports, and the longest line it writes.
inline constexpr int MaxWorkerCount = 1 << 16;
inline constexpr size_t MaxWorkerLine = 64 * 1024;

// One worker line without its line feed; nullopt with why set for anything
// that is not a well-formed line of a known kind.
std::optional<WorkerMessage> ParseWorkerLine(std::string_view line, std::string& why);

// Takes a worker's bytes as they arrive, in pieces of any size, and hands
// out its lines one by one. After a fault it hands out nothing more.
class WorkerLineReader {
  public:
    void Add(std::string_view bytes);
    // The next whole line's message; nullopt when none is complete yet or
    // after a fault (Fault() then says what it was).
    std::optional<WorkerMessage> Next();
    // The stream ended: a line begun and never ended is a fault.
    void Closed();
    const std::string& Fault() const { return fault_; }
    bool Faulty() const { return !fault_.empty(); }

  private:
    std::string pending_;
    std::string fault_;
    bool helloSeen_ = false;
};

} // namespace kestrel
