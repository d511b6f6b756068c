// The desired state of apply (and the options of set): any text, read and
// checked as a file; nothing is sent, so only the reading runs.
#include "fleet/DesiredState.h"

#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<kestrel::fleet::Desired> stations;
    std::string why;
    kestrel::fleet::ReadDesiredState(in, "fuzz.json", stations, why);
    return 0;
}
