// How close a firmware upgrade comes to the line rate, and how fast the
// program answers the station's requests: the real upgrade dialog, offscreen,
// against kestrel-sim, which drives the transfer as a station does and logs
// the wire times. A 256 KiB image goes over the serial link at 19200 and
// 56000 bit/s (the simulator paces its line both ways) and over a veth.
// Usage: bench_upgrade_throughput (run by bench/upgrade_throughput; needs root
// for the namespace). The simulator is the one built beside it.
#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "platform/MessageBox.h"
#include "station/StationTable.h"
#include "station/UpgradeTransfer.h"
#include "tests/sim/SimHarness.h"
#include "tests/support/NetNamespace.h"
#include "ui/Firmware.h"
#include "ui_Firmware.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <linux/if_packet.h>
#include <memory>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrel;
using namespace std::chrono_literals;
using test::SimProcess;
using test::TempDir;

// With BlockSize 1024, the station asks for 256 blocks; WriteImage fills 262,142 bytes with data
// and 2 with the checksum.
constexpr size_t ImageSize = 256 * 1024;
constexpr int BlockSize = 1024;
// An answer later than this waited for a timer tick.
constexpr double TickLostAfter = 0.5;

// Counts every thread of this process, so the WireClock thread and Qt's threads count alongside
// the dialog.
double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double WallSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void WriteImage(const std::string& path) {
    std::vector<uint8_t> image(ImageSize - 2);
    uint32_t x = 1;
    for (auto& b : image) {
        // A linear congruential generator seeded with 1, so every run writes the same image.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    // A CRC-16 with polynomial 0x1021 and start value 0xFFFF over the data; it is appended low
    // byte first and ends the image.
    uint16_t crc = 0xFFFF;
    for (uint8_t b : image) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    image.push_back(static_cast<uint8_t>(crc));
    image.push_back(static_cast<uint8_t>(crc >> 8));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
}

bool Has(const std::string& line, const char* text) {
    return line.find(text) != std::string::npos;
}

// Log lines start with their time in seconds; strtod reads that leading number and gives 0 when a
// line has none.
double SecondsOf(const std::string& line) {
    return std::strtod(line.c_str(), nullptr);
}

// Values are taken by copy, so sorting leaves the caller's order alone. The index rounds p times
// the last index to the nearest entry: with 256 answers, p 0.99 gives 252.45 + 0.5, which is entry
// 252, and p 1.0 gives the maximum. An empty list gives 0.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

struct Figures {
    bool finished = false;
    double transferSeconds = 0;
    int requests = 0;
    int ticksLost = 0;
    int retries = 0;
    std::vector<double> answers;   // seconds, per block request
    std::vector<std::string> late; // requests that waited for a tick
    double cpu = 0;
    double wall = 0;
};

// Reads the simulator's log. Serial: a request has left when the line logs
// "wire-out-end" after it, the answer starts at the next "wire-in-start".
// Ethernet: the request's "tx" line and the reply's "rx" line (the answer times come
// from the kernel's timestamps instead, see WireClock).
void ReadLog(const std::vector<std::string>& lines, bool serial, Figures& f) {
    // Stays -1 until the first size request, so an acknowledgement before it is not taken as the
    // transfer's end.
    double sizeAsked = -1;
    double pendingSince = -1; // when the last request left
    bool blockPending = false;
    std::string pendingRequest;
    for (const std::string& line : lines) {
        if (Has(line, "retry=")) ++f.retries;
        if (Has(line, "tx size-request") && sizeAsked < 0) sizeAsked = SecondsOf(line);
        // Each later acknowledgement overwrites the figure, so the transfer time runs to the last
        // one.
        if (Has(line, "rx transfer-end-ack") && sizeAsked >= 0)
            f.transferSeconds = SecondsOf(line) - sizeAsked;
        if (Has(line, "upgrade-finished")) f.finished = true;
        // The trailing space makes the last test match transfer-end as a whole word, and not a
        // longer event name that begins with it.
        const bool request = Has(line, "tx block-request") || Has(line, "tx size-request") ||
                             Has(line, "tx transfer-end ");
        if (request) {
            ++f.requests;
            // Only block requests give answer times. Size and end requests still count as requests
            // and can still lose a tick.
            blockPending = Has(line, "block-request");
            pendingRequest = line;
            // On serial the clock starts only once the request's last byte has left the wire, so
            // -1 holds off any answer until that line.
            pendingSince = serial ? -1 : SecondsOf(line);
            // The continue keeps a request line from also being read as an answer.
            continue;
        }
        // Only what left after a request counts: the other outputs (the probe
        // reply) are answered on the dialog's tick by design.
        if (serial && Has(line, "wire-out-end")) {
            // A wire-out-end with no request pending is some other output and is skipped. A second
            // one while a request is pending moves the start to the later time.
            if (!pendingRequest.empty()) pendingSince = SecondsOf(line);
            continue;
        }
        const bool answer = serial ? Has(line, "wire-in-start")
                                   : Has(line, "rx block-reply") || Has(line, "rx size-reply") ||
                                         Has(line, "rx transfer-end-ack");
        // For example, a wire-out-end at 10.000 followed by a wire-in-start at 10.620 took 0.62 s,
        // which is above 0.5, so it counts as a lost tick and its request line is kept.
        if (answer && pendingSince >= 0) {
            const double took = SecondsOf(line) - pendingSince;
            if (took > TickLostAfter) {
                ++f.ticksLost;
                f.late.push_back(pendingRequest);
            }
            if (blockPending) f.answers.push_back(took);
            // Cleared so that further wire-in-start lines before the next request are not timed
            // again.
            pendingSince = -1;
            pendingRequest.clear();
        }
    }
}

// The kernel's timestamps of the frames on the program's own interface: a
// block request coming in, and the block reply going out after it. Their
// difference is the program's answer time, without the simulator's latency.
class WireClock {
  public:
    // Opens a raw packet socket for every protocol, bound to the one interface, with the kernel's
    // nanosecond receive timestamps asked for on each frame; the reading thread starts last, once
    // the socket is set.
    explicit WireClock(const char* interfaceName)
        : fd_(::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL))) {
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = static_cast<int>(::if_nametoindex(interfaceName));
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        thread_ = std::thread([this] { Run(); });
    }
    ~WireClock() { Stop(); }
    // The thread is joined before the descriptor is closed, so it never polls a closed socket. The
    // joinable test lets the destructor follow an explicit Stop. Read answers only after Stop, as
    // the thread writes it without a lock.
    void Stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::vector<double> answers;

  private:
    void Run() {
        double requestAt = -1;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms poll timeout bounds how long Stop waits for the loop to see stop_.
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t frame[2100];
            sockaddr_ll from{};
            char control[256];
            iovec io{frame, sizeof frame};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &message, 0);
            // Frames shorter than 18 bytes, or without these four bytes at offsets 12 to 15, are
            // skipped.
            if (n < 18 || frame[12] != 0xAA || frame[13] != 0xAA || frame[14] != 0x55 ||
                frame[15] != 0xF5)
                continue;
            double at = -1;
            // The timestamp arrives in the control data. When it is missing, at stays -1, and the
            // frame can neither start nor close a pair.
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec t{};
                    std::memcpy(&t, CMSG_DATA(c), sizeof t);
                    at = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
                }
            const bool outgoing = from.sll_pkttype == PACKET_OUTGOING;
            // An incoming frame with byte 16 equal to 2 starts the timing and overwrites any
            // earlier unanswered one. The next outgoing frame with 3 closes it, so each reply
            // pairs with the latest request.
            if (!outgoing && frame[16] == 2) requestAt = at;
            if (outgoing && frame[16] == 3 && requestAt >= 0 && at >= 0) {
                answers.push_back(at - requestAt);
                requestAt = -1;
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Shows the dialog as the information dialog does, presses "Go" with the
// image's name and waits for the dialog to close itself.
void RunDialog(TUpgradeForm& form, const std::string& image, Figures& f) {
    RecordingMessageBox boxes;
    // Fires once exec has started the dialog's event loop; it then fills in the image and presses
    // Go as a user would.
    QTimer::singleShot(20, &form, [&] {
        form.Form()->FileName->setText(QString::fromStdString(image));
        form.Form()->Execution->click();
    });
    const double cpu = ProcessCpuSeconds();
    const double wall = WallSeconds();
    // Blocks until the dialog closes itself, so the CPU and wall times cover the whole dialog.
    form.exec();
    f.cpu = ProcessCpuSeconds() - cpu;
    f.wall = WallSeconds() - wall;
    // Every box the recorder lists is printed, except the finish notice.
    for (const auto& shown : boxes.shown)
        if (shown.text != "Firmware Upgrade Finish")
            std::printf("  message: %s (%s)\n", shown.text.c_str(), shown.title.c_str());
}

void Print(const char* scenario, int lineRate, const Figures& f) {
    std::printf("%s\n", scenario);
    if (!f.finished) std::printf("  the station did not finish the upgrade\n");
    // Image bytes per second of transfer; 0 when no transfer was timed.
    const double rate = f.transferSeconds > 0 ? ImageSize / f.transferSeconds : 0;
    std::printf("  transfer time, size request to end acknowledgement: %.3f s (%d requests, "
                "blocks of %d bytes)\n",
                f.transferSeconds, f.requests, BlockSize);
    // Ten line bits count per byte here, so 56000 bit/s allows 5600 bytes/s, and 262,144 bytes
    // need about 46.8 s at best.
    if (lineRate > 0)
        std::printf("  bytes per second over what the line allows: %.0f / %d = %.3f (target >= "
                    "0.90)\n",
                    rate, lineRate / 10, rate / (lineRate / 10.0));
    else
        std::printf("  bytes per second: %.0f\n", rate);
    std::printf("  ticks lost while the station kept asking: %d (target 0); station retries: %d\n",
                f.ticksLost, f.retries);
    for (const auto& line : f.late)
        std::printf("    answered after %.1f s or more: %s\n", TickLostAfter, line.c_str());
    std::printf("  answer time per block request, last byte in to first byte out: p50 %.3f ms, "
                "p99 %.3f ms, max %.3f ms%s\n",
                Percentile(f.answers, 0.5) * 1e3, Percentile(f.answers, 0.99) * 1e3,
                Percentile(f.answers, 1.0) * 1e3, lineRate > 0 ? "" : " (target p99 < 1 ms)");
    std::printf("  program CPU over wall while the dialog ran: %.3f s / %.3f s = %.3f\n", f.cpu,
                f.wall, f.wall > 0 ? f.cpu / f.wall : 0);
}

bool SerialScenario(int bitRate, TComPortBaudRate speed) {
    TempDir dir;
    const std::string link = dir.File("tty");
    const std::string image = dir.File("image.bin");
    WriteImage(image);
    SimProcess process(dir, {"--serial", link, "--serial-speed", std::to_string(bitRate),
                             "--line-pacing", "--wire-times", "--station",
                             "name=ser,link=serial,block-size=" + std::to_string(BlockSize)});
    // Waits up to 5 s for the simulator to create the link file before the port may open.
    if (!test::WaitUntil([&] { return ::access(link.c_str(), F_OK) == 0; }, 5s)) return false;
    ::setenv("KESTREL_COM2", link.c_str(), 1);
    // Clears what an earlier scenario left, as main runs this twice after the Ethernet scenario.
    ResetStationTable();
    ResetSerialReceiveBuffer();
    StationTable.CurrentStation = SerialStation;
    TSerialPortDriver port;
    port.SetComPort(pnCOM2);
    port.SetComPortSpeed(speed);
    if (!port.Connect()) return false;
    // Set only after the connection succeeds, and cleared before Disconnect.
    SerialDrv = &port;

    TUpgradeForm form;
    Figures f;
    RunDialog(form, image, f);
    // The station may log the finish after the dialog has closed, so the log is read only after
    // this wait of up to 2 s; if the line never comes, finished stays false.
    test::WaitUntil([&] { return process.LogText().find("upgrade-finished") != std::string::npos; },
                    2s);
    ReadLog(process.LogLines(), true, f);
    SerialDrv = nullptr;
    port.Disconnect();
    const std::string title =
        "serial link at " + std::to_string(bitRate) + " bit/s, line paced both ways, 256 KiB image";
    Print(title.c_str(), bitRate, f);
    return f.finished;
}

bool EthernetScenario() {
    TempDir dir;
    const std::string image = dir.File("image.bin");
    WriteImage(image);
    const char* program = "kup0";
    const char* station = "kup1";
    std::string why;
    // Removes any kup0 left from an earlier run so the pair can be created.
    test::DeleteLink(program);
    if (!test::AddVethPair(program, station, &why)) {
        std::fprintf(stderr, "upgrade_throughput: %s\n", why.c_str());
        return false;
    }
    // The same address as the mac given to the simulator's station below.
    const MacAddress mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    SimProcess process(dir, {"--wire-times", "--station",
                             std::string("name=ap,mac=02-00-00-00-00-01,link=") + station +
                                 ",block-size=" + std::to_string(BlockSize)});
    if (!process.WaitStarted()) return false;
    ResetStationTable();
    PacketChannel = new TPacketChannel();
    if (!OpenPacketChannel(program) || !EnablePacketFilter()) return false;
    // Fills the station table by hand instead of scanning: one station, made current, on link 0,
    // with its address also copied at ReplySourceOffset.
    StationTable.StationCount = 1;
    StationTable.CurrentStation = 0;
    StationTable.linkIndexes[0] = 0;
    StationTable.identities[0].SetStationAddress(mac);
    std::copy(mac.begin(), mac.end(),
              StationTable.identities[0].bytes.begin() + StationIdentity::ReplySourceOffset);

    TUpgradeForm form;
    Figures f;
    // Started before the dialog so it hears the first block request.
    WireClock wire(program);
    RunDialog(form, image, f);
    test::WaitUntil([&] { return process.LogText().find("upgrade-finished") != std::string::npos; },
                    2s);
    wire.Stop();
    ReadLog(process.LogLines(), false, f);
    // Kernel times on the program's own interface replace the answer times from the log, leaving
    // out the simulator's latency.
    f.answers = wire.answers;
    ClosePacketChannel();
    delete PacketChannel;
    PacketChannel = nullptr;
    test::DeleteLink(program);
    Print("veth, 256 KiB image", 0, f);
    return f.finished;
}

} // namespace

int main(int argc, char** argv) {
    std::string why;
    if (!test::EnterPrivateNetNamespace(&why)) {
        std::fprintf(stderr, "upgrade_throughput: %s\n", why.c_str());
        return 77;
    }
    test::SetAbsentComPorts();
    // Offscreen unless the environment names a platform, so the dialog needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Line-buffered, so each result line shows as soon as it is printed, even through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool ok = EthernetScenario();
    // Each scenario call sits left of &&, so every scenario runs even after an earlier one failed.
    ok = SerialScenario(56000, br56000) && ok;
    ok = SerialScenario(19200, br19200) && ok;
    return ok ? 0 : 1;
}
