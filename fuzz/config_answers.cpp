// The five configuration answers: each command the program sends to the
// current Ethernet station is answered by the next fuzzed frame.
#include "fuzz/FuzzLink.h"
#include "station/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrel;
    static fuzz::FuzzPacketDriver driver;
    driver.framesPerTransmit = 1;
    driver.script = fuzz::FramesOf(data, size);
    fuzz::PrepareEthernetStation(driver, fuzz::SeedStationAddress);
    StationConfig config{};
    ReadStationConfig(config);
    ClosePacketChannel();
    return 0;
}
