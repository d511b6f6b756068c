// The identity reply: the current Ethernet station is asked for its identity
// and for the firmware information, each answered with the fuzzed frames.
#include "fuzz/FuzzLink.h"
#include "station/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrel;
    static fuzz::FuzzPacketDriver driver;
    // The station answers identity requests from its station address.
    driver.framesPerTransmit = -1;
    driver.script = fuzz::FramesOf(data, size);
    fuzz::PrepareEthernetStation(driver, fuzz::SeedStationMac);
    StationIdentity identity;
    QueryStationIdentity(identity);

    driver.script = fuzz::FramesOf(data, size);
    fuzz::PrepareEthernetStation(driver, fuzz::SeedStationMac);
    FirmwareInfo info{};
    QueryFirmwareInfo(info);
    ClosePacketChannel();
    return 0;
}
