// What the window says under its list when the table's row limits may have
// kept stations of an adapter out of it.
#pragma once

#include <string>
#include <vector>

namespace kestrel {

struct AdapterOutcome;

// Whether the row limits may have left stations of an adapter out, from the
// count its discovery stored and the count the scan took: the discovery
// stopped at the most it may store (ScanAdapterPart stores at most
// DiscoveryCapacity(0); a station that answered after that was never heard),
// or the scan took fewer than it found (the table, or the adapter's share of
// it, was full; an adapter met with the table full takes none).
bool TableLeftStationsOut(int found, int taken);

// One line naming every adapter whose outcome says so, in adapter order; ""
// when none. adapters are the names of the outcomes, in the same order.
std::string TableFullNote(const std::vector<std::string>& adapters,
                          const std::vector<AdapterOutcome>& outcomes);

} // namespace kestrel
