// The parent's reading of its workers' lines: any bytes, cut into pieces of
// any size as reads may deliver them. The first byte picks the cuts; every
// message handed out must be of a known kind with its fields in range, and
// nothing may throw or convert out of range.
#include "station/WorkerLines.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrel;
    if (size == 0) return 0;
    const size_t piece = data[0] % 16 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    WorkerLineReader reader;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        reader.Add(bytes.substr(at, piece));
        while (const auto message = reader.Next()) {
            if (message->kind == WorkerKind::Found &&
                (message->count < 0 || message->count > MaxWorkerCount))
                std::abort();
            if (message->kind == WorkerKind::Progress && (message->bytes < 0 || message->size < 0))
                std::abort();
            // A station's access list never holds more than the table does.
            const auto& access = message->station.access;
            if (access && access->entries &&
                (access->entries->size() > AccessTableSlots ||
                 std::any_of(
                     access->entries->begin(), access->entries->end(),
                     [](const std::string& entry) { return entry.size() > AccessEntryWidth; })))
                std::abort();
            if (message->kind == WorkerKind::Result &&
                (message->result.code < 0 || message->result.code > 255))
                std::abort();
        }
    }
    reader.Closed();
    // A request line read by a worker takes any bytes too.
    ParseRequestLine(bytes);
    ParseTakenLine(bytes);
    return 0;
}
