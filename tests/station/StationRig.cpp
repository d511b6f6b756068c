/*
 * Sets up the program's side of station tests over a serial line or a veth pair, and sends
 * stations' frames from outside. SerialRig resets the station table, opens COM2 at 19200 bit/s and
 * installs its port as the global SerialDrv. SimSerialStation starts the simulator on a pty and
 * points KESTREL_COM2 at it, so it must be built before a SerialRig. EthernetRig builds the veth
 * pair, starts the simulator's stations on StationSide, opens the global PacketChannel on
 * ProgramSide and fills row 0 of the table; Failure() tells whether that worked. The SendForeign
 * functions need that open channel.
 */
#include "tests/station/StationRig.h"

#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "station/StationTable.h"
#include "tests/support/NetNamespace.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrel::test {

using namespace std::chrono_literals;

// The table is reset before the current station is set. Otherwise the new station would sit on top
// of a previous test's rows.
SerialRig::SerialRig() {
    ResetStationTable();
    ResetSerialReceiveBuffer();
    StationTable.CurrentStation = SerialStation;
    port_.SetComPort(pnCOM2);
    port_.SetComPortSpeed(br19200);
    port_.Connect();
    SerialDrv = &port_;
}

SerialRig::~SerialRig() {
    // SerialDrv is cleared before the port disconnects.
    SerialDrv = nullptr;
    port_.Disconnect();
}

SimSerialStation::SimSerialStation(const std::string& station) {
    const std::string link = dir_.File("tty");
    sim_ = std::make_unique<SimProcess>(
        dir_, std::vector<std::string>{"--serial", link, "--station", station});
    // ready_ is true only if the link path appears within 5 s. KESTREL_COM2 is set either way.
    ready_ = WaitUntil([&] { return ::access(link.c_str(), F_OK) == 0; }, 5s);
    ::setenv("KESTREL_COM2", link.c_str(), 1);
}

EthernetRig::EthernetRig(const std::vector<std::string>& stations, const MacAddress& current) {
    ResetStationTable();
    if (!InPrivateNetNamespace()) {
        failure_ = "no private network namespace (not root)";
        return;
    }
    // Removes a ProgramSide left over from an earlier run, so the veth pair can be created again.
    DeleteLink(ProgramSide);
    if (!AddVethPair(ProgramSide, StationSide, &failure_)) return;
    std::vector<std::string> args;
    for (const auto& station : stations) {
        args.push_back("--station");
        // The station "X" becomes the arguments "--station" and "X,link=kpr1".
        args.push_back(station + ",link=" + StationSide);
    }
    sim_ = std::make_unique<SimProcess>(dir_, args);
    const size_t expected = stations.size();
    // Counts " -- started" in the log, resuming one past each match. With three stations it waits
    // for three matches, for up to 5 s.
    const bool started = WaitUntil(
        [&] {
            const std::string log = sim_->LogText();
            size_t count = 0;
            for (size_t at = log.find(" -- started"); at != std::string::npos;
                 at = log.find(" -- started", at + 1))
                ++count;
            return count >= expected;
        },
        5s);
    if (!started) {
        failure_ = "simulator did not start";
        return;
    }
    // The channel is deleted in the destructor even when opening it fails.
    PacketChannel = new TPacketChannel();
    if (!OpenPacketChannel(ProgramSide) || !EnablePacketFilter()) {
        failure_ = "packet channel did not open";
        return;
    }
    // The table then holds exactly one row.
    StationTable.StationCount = 1;
    StationTable.CurrentStation = 0;
    StationTable.linkIndexes[0] = 0;
    StationTable.identities[0].SetStationAddress(current);
}

EthernetRig::~EthernetRig() {
    // The channel is closed before it is deleted. The simulator stops before its link is removed.
    ClosePacketChannel();
    delete PacketChannel;
    PacketChannel = nullptr;
    sim_.reset();
    DeleteLink(ProgramSide);
    ResetStationTable();
}

int CommandsReceived(const std::string& log, const std::string& command) {
    std::string escaped;
    // CR and LF become the two characters backslash-r and backslash-n, as the simulator logs them.
    // "AT\r\n" therefore matches ` rx command "AT\r\n"`.
    for (char c : command)
        escaped += c == '\r'   ? std::string("\\r")
                   : c == '\n' ? std::string("\\n")
                               : std::string(1, c);
    const std::string needle = " rx command \"" + escaped + "\"";
    int count = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++count;
    return count;
}

namespace {

// A frame of the stations' protocol sent on StationSide with the header given.
bool SendForeignFrame(const FrameHeader& header, const std::string& manufacturer) {
    const int fd = ::socket(AF_PACKET, SOCK_RAW, htons(0xAAAA));
    if (fd < 0) return false;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(::if_nametoindex(StationSide));
    to.sll_halen = 6;
    std::copy(header.destination.begin(), header.destination.end(), to.sll_addr);
    // The frame is built in a StationIdentity's byte buffer: the header first, then the source
    // address and the manufacturer text at their offsets.
    StationIdentity frame;
    header.WriteTo(frame.bytes);
    frame.SetStationAddress(header.source);
    WriteFieldText(
        reinterpret_cast<char*>(frame.bytes.data() + StationIdentity::ManufacturerOffset),
        StationIdentity::ManufacturerWidth, manufacturer);
    // The send succeeds only if the whole buffer was sent.
    const bool sent = ::sendto(fd, frame.bytes.data(), frame.bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to),
                               sizeof to) == static_cast<ssize_t>(frame.bytes.size());
    ::close(fd);
    return sent;
}

} // namespace

bool SendForeignIdentityReply(const MacAddress& source, const std::string& manufacturer) {
    FrameHeader header;
    // The reply goes to the packet channel's adapter address, so PacketChannel must exist.
    std::copy(PacketChannel->AdapterAddress.begin(), PacketChannel->AdapterAddress.end(),
              header.destination.begin());
    header.source = source;
    header.type = IdentityReplyFrame;
    return SendForeignFrame(header, manufacturer);
}

bool SendForeignDiscoveryRequest(const MacAddress& source) {
    FrameHeader header;
    header.destination = BroadcastAddress;
    header.source = source;
    header.type = IdentityRequestFrame;
    // A request carries an empty manufacturer field.
    return SendForeignFrame(header, "");
}

} // namespace kestrel::test
