// What the raw-frame helper reads from its caller: a byte stream, read in
// chunks of any size, split into records, each bind and send judged by the
// helper's rules. Whatever the stream, no read goes past a record's bound and
// no frame passes that is not a station frame of the adapter's own address.
#include "helper/RawFrameRecords.h"
#include "helper/StationFrameRules.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrel::rawframes;
    static const uint8_t ownMac[MacLength] = {0x02, 0x4B, 0x53, 0x00, 0x00, 0x01};
    if (size == 0) return 0;
    // The first byte sets how much each read asks for, as a slow socket would.
    const size_t step = data[0] % 64 + 1;
    RecordSplitter splitter;
    size_t at = 1;
    while (at < size) {
        const size_t room = splitter.FreeSpace();
        if (room > RecordHeaderSize + MaxRecordPayload) __builtin_trap();
        const size_t ask = std::min({room, step, size - at});
        if (splitter.Append(data + at, ask) != ask) __builtin_trap();
        at += ask;
        Record record;
        RecordSplitter::Outcome outcome;
        while ((outcome = splitter.Next(record)) == RecordSplitter::Outcome::Record) {
            const auto& p = record.payload;
            if (p.size() > MaxRecordPayload) __builtin_trap();
            if (record.type == RecordType::Bind) {
                const std::string name(p.begin(), p.end());
                if (AdapterRefusal(name) == 0 &&
                    (name == "lo" || name.find('/') != std::string::npos))
                    __builtin_trap();
            } else if (record.type == RecordType::Send &&
                       OutgoingFrameRefusal(p.data(), p.size(), ownMac) == 0) {
                const bool station = p.size() >= EthernetHeaderSize &&
                                     p.size() <= MaxStationFrameLength && p[12] == 0xAA &&
                                     p[13] == 0xAA && std::memcmp(&p[6], ownMac, MacLength) == 0;
                if (!station) __builtin_trap();
            }
        }
        if (outcome == RecordSplitter::Outcome::Malformed) break; // the helper ends here
    }
    return 0;
}
