// What a simulated station is: its identity, its settings at start, the way
// it answers and the faults it is told to show.
#pragma once

#include "sim/Bytes.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::sim {

// Where a station takes AT command frames on Ethernet.
enum class CommandAddress { StationAddress, Mac, Both, None, Any };

struct Faults {
    bool silent = false;        // answers nothing at all
    bool truncated = false;     // frames and answers cut to half (frames keep their header)
    bool badMarker = false;     // frames carry a wrong second marker
    bool badSlip = false;       // serial frames lack their closing END
    bool longText = false;      // answers and identity texts overrun their fields
    bool refuseUpgrade = false; // the upgrade answer says no
    int stallAfterBlocks = -1;  // stop the upgrade after this many blocks (-1: never)
};

// Settings a station answers "OK" to and yet does not keep: a worn flash or
// a firmware fault. A store leaves them as they were, so the station comes
// back from its restart with the old values; a kept password is never taken.
struct KeptFields {
    bool networkType = false;
    bool essid = false;
    bool channel = false;
    bool accessMode = false;
    bool accessList = false;
    bool password = false;
    bool firmware = false; // takes an image, restarts, comes back with its old version
};

struct Settings {
    int networkType = 3; // the station's count: 1 Bss, 2 IBss, 3 Access Point, 4 Repeater, 5
    std::string essid = "kestrel";
    int channel = 6;
    bool includeMode = false;
    std::vector<Mac> accessList;
    // Entries listed after the addresses as they are, whatever they hold
    // (a station's list as another program left it).
    std::vector<std::string> rawAccessEntries;
    std::size_t accessListLimit = 50; // addresses the station keeps at most
};

struct StationSetup {
    std::string name;
    std::vector<std::string> links; // "serial" or interface names
    Mac mac{};
    std::optional<Mac> stationAddress; // identity offset 18; the MAC when not set
    std::string manufacturer = "Nimbus Radio";
    std::string product = "NR-2400 Wireless LAN";
    std::string model = "NR-11";
    std::uint8_t version[2] = {'2', '1'};
    // The version reported after a finished upgrade, which restarts the station.
    std::optional<std::array<std::uint8_t, 2>> upgradedVersion;
    int domain = 2; // index into FCC, IC, ETSI, Spain, France, MKK
    std::string password = "admin";
    Settings settings;
    CommandAddress commandAddress = CommandAddress::StationAddress;
    int restartMs = 300;
    // How long an Ethernet command answer takes to leave (a slow station).
    int answerMs = 0;
    std::string banner = "\r\nREADY\r\n";
    int blockSize = 1024;
    int retryMs = 3000;
    int paceMs = 0;
    int maxRetries = 10;
    int sizeAgainAfter = -1; // ask for the size once more after this many blocks (-1: never)
    int askPastEnd = 0;      // the last block request asks for this many bytes beyond the end
    int endAfter = -1;       // report the transfer end after this many blocks (-1: at the end)
    std::string imageOut;
    Faults faults;
    KeptFields keeps;
    // Share of frames (Ethernet) and bytes (serial line) lost in each
    // direction, and the seed of the draws.
    double loss = 0.0;
    std::uint64_t lossSeed = 1;
    // AT commands (without line end) the station hears but never answers.
    std::vector<std::string> silentTo;
};

} // namespace kestrel::sim
