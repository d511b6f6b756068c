// Stations found by address without a scan: the identity request to every
// address at once on every adapter (one worker each), the serial station's
// identity beside them; the first accepted answer decides an address's link.
// An address that no station answered from may be the one a station
// announces in its discovery answer: discovery on every adapter looks for
// those; reading such a station tries the source of that answer when the
// announced address is silent, as a scan does (ReadCurrentStation).
#pragma once

#include "station/ScanEngine.h"
#include "station/StationTable.h"

#include <vector>

namespace kestrel {

struct LookedUpStation {
    bool found = false;
    int32_t link = SerialLink; // SerialLink, or a position in AdapterList
    StationIdentity identity{};
};

// One entry per address, in their order; outcomes (one per adapter) hold
// the message boxes the lookup showed and each worker's fault.
std::vector<LookedUpStation> LookUpStations(const std::vector<MacAddress>& addresses,
                                            std::vector<AdapterOutcome>* outcomes = nullptr);

} // namespace kestrel
