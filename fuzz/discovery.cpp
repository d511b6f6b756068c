// Discovery: every fuzzed frame answers the broadcast identity request; the
// stations found go into the table's free rows.
#include "station/Discovery.h"
#include "fuzz/FuzzLink.h"
#include "station/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrel;
    static fuzz::FuzzPacketDriver driver;
    driver.framesPerTransmit = -1;
    driver.script = fuzz::FramesOf(data, size);
    fuzz::PrepareEthernetStation(driver, fuzz::SeedStationAddress);
    // Rows already taken by earlier adapters: the first byte says how many.
    const int first = size > 0 ? data[0] % StationTableRows : 0;
    const int capacity = DiscoveryCapacity(first);
    const int found = StationsThatFit(
        first, DiscoverStations(&StationTable.identities[static_cast<size_t>(first)], capacity));
    if (found < 0 || found > capacity || first + found > StationTableRows) __builtin_trap();
    ClosePacketChannel();
    return 0;
}
