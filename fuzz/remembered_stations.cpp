// The metrics' memory of stations: any text, read as the file an earlier run
// wrote. Whatever was read has each address once, only times that can be,
// and at most one adapter scan's stations per adapter after a run; what is
// written of it reads back the same.
#include "fleet/MetricsMemory.h"

#include <cstdlib>
#include <map>
#include <set>
#include <string>

using namespace kestrel::fleet;

namespace {

constexpr int64_t Now = 1'800'000'000;

void Check(bool holds) {
    if (!holds) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<RememberedStation> read;
    std::string note, why;
    if (!RememberedStationsOfText(text, "fuzz.json", Now, read, note, why)) {
        Check(read.empty());
        return 0;
    }
    std::set<std::string> addresses;
    for (const RememberedStation& station : read) {
        Check(addresses.insert(station.station).second);
        Check(station.lastSeen >= 0 && station.lastSeen <= Now + FutureToleranceSeconds);
    }
    const auto kept = RememberedAfterRun(read, {}, Now, 7 * 24 * 3600);
    std::map<std::string, size_t> perAdapter;
    for (const RememberedStation& station : kept)
        Check(++perAdapter[station.adapter] <= MostRememberedPerAdapter);

    std::vector<RememberedStation> again;
    Check(RememberedStationsOfText(RememberedStationsText(kept), "again.json", Now, again, note,
                                   why));
    Check(again.size() == kept.size());
    for (size_t k = 0; k < kept.size(); ++k)
        Check(again[k].station == kept[k].station && again[k].adapter == kept[k].adapter &&
              again[k].lastSeen == kept[k].lastSeen && again[k].facts == kept[k].facts);
    return 0;
}
