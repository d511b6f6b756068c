/*
 * Decides when the row limits may have dropped stations and words a note naming the adapters whose
 * outcome has tableFull set, joined as prose.
 */
#include "station/TableFullNote.h"

#include "station/Discovery.h"
#include "station/ScanEngine.h"

namespace kestrel {

bool TableLeftStationsOut(int found, int taken) {
    // Reaching the discovery cap counts even when every stored station was taken, since later
    // answers were never heard.
    return found >= DiscoveryCapacity(0) || taken < found;
}

namespace {

// "a", "a and b", "a, b and c".
std::string NamesInProse(const std::vector<std::string>& names) {
    std::string text;
    for (size_t n = 0; n < names.size(); ++n) {
        // For three names, n=1 adds ", " and n=2 adds " and ".
        if (n > 0) text += n + 1 == names.size() ? " and " : ", ";
        text += names[n];
    }
    return text;
}

} // namespace

std::string TableFullNote(const std::vector<std::string>& adapters,
                          const std::vector<AdapterOutcome>& outcomes) {
    std::vector<std::string> cut;
    // Stops at the shorter list.
    for (size_t n = 0; n < outcomes.size() && n < adapters.size(); ++n)
        if (outcomes[n].tableFull) cut.push_back(adapters[n]);
    if (cut.empty()) return {};
    return "The list is full: more stations may have answered on " + NamesInProse(cut) +
           ". kestrelctl scan lists every one.";
}

} // namespace kestrel
