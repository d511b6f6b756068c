// The worker's own loop: the request, the hello, one adapter's part of a
// scan or lookup (or a job of the front end), the end.
#include "station/ScanEngine.h"

#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "platform/AdapterList.h"
#include "platform/RawFrameRight.h"
#include "platform/Wait.h"
#include "station/Discovery.h"
#include "station/Protocol.h"
#include "station/SharedState.h"
#include "station/StationLocking.h"
#include "station/WorkerLines.h"
#include "station/WorkerPool.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/prctl.h>
#include <unistd.h>

namespace kestrel {

namespace {

// A worker's message boxes are confirmed at once and told to the parent,
// which shows them when the adapter's turn comes.
class ForwardedMessages : public MessageBoxSink {
  public:
    ForwardedMessages() : previous_(CurrentMessageBoxSink()) { SetMessageBoxSink(this); }
    ~ForwardedMessages() override { SetMessageBoxSink(previous_); }
    void Show(const std::string& text, const std::string& title, MessageIcon icon) override {
        SayToParent(MessageLine({text, title, icon}));
    }

  private:
    MessageBoxSink* previous_;
};

class ForwardedReport : public AdapterScanReport {
  public:
    void Found(int count) override { SayToParent(FoundLine(count)); }
    // The parent answers once the rows before this adapter are known; a
    // parent that is gone, or that says anything else, takes nothing.
    int Taken() override {
        std::string line;
        if (!std::getline(std::cin, line)) return 0;
        return ParseTakenLine(line).value_or(0);
    }
    void Station(const FoundStation& station) override { SayToParent(StationLine(station)); }
    void Lost(uint32_t answers) override { SayToParent(LostLine(answers)); }
    // Each line goes out whole in one write, whichever thread says it.
    void Read(size_t index, const FoundStation& station) override {
        SayToParent(ReadLine(index, station));
    }
};

void RunAdapterPart(const WorkerRequest& request) {
    if (request.mode == "identify") {
        IdentifyOnAdapter(request.adapter, request.addresses,
                          [](size_t n, const StationIdentity& identity) {
                              SayToParent(IdentifiedLine(n, identity));
                          });
        return;
    }
    ForwardedReport report;
    if (request.mode == "discover-every") {
        DiscoverEveryStationOnAdapter(request.adapter, report);
        return;
    }
    if (request.mode == "read-every") {
        if (request.lockWaitMs >= 0) StationLockWaitMs = request.lockWaitMs;
        ReadsAccessLists = request.accessList;
        DiscoverAndReadEveryStationOnAdapter(request.adapter, report);
        return;
    }
    ScanAdapterPart(request.adapter, report, request.mode == "scan");
}

bool IsAdapterMode(const std::string& mode) {
    return mode == "scan" || mode == "discover" || mode == "identify" || mode == "discover-every" ||
           mode == "read-every";
}

// Only the adapters a scan would search: a request for any other (loopback,
// an interface without a hardware address) is refused before anything is sent.
bool AdapterIsListed(const std::string& adapter) {
    const std::vector<std::string> listed = ReadAdapterList();
    return std::find(listed.begin(), listed.end(), adapter) != listed.end();
}

std::optional<WorkerRequest> ReadRequest(const ScanWorkerSetup& setup) {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    auto request = ParseRequestLine(line);
    if (!request || request->parent != ::getppid()) return std::nullopt;
    const bool job = setup.jobs.count(request->mode) > 0;
    if (!job && !IsAdapterMode(request->mode)) {
        std::fprintf(stderr, "kestrel worker: no such work: %s\n", request->mode.c_str());
        return std::nullopt;
    }
    // A job on the serial station names no adapter.
    if ((!job || !request->adapter.empty()) && !AdapterIsListed(request->adapter)) {
        std::fprintf(stderr, "kestrel worker: %s is not in the adapter list; refused\n",
                     request->adapter.c_str());
        return std::nullopt;
    }
    return request;
}

void QuitOnSignal(int) {
    RequestQuit();
}

int RunWorker(const ScanWorkerSetup& setup) {
    // A worker never outlives the program that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Interrupted (by the terminal, or by the parent that quits), it ends
    // its exchange at the next wait and finishes its capture part.
    struct sigaction quit {};
    quit.sa_handler = QuitOnSignal;
    ::sigaction(SIGINT, &quit, nullptr);
    ::sigaction(SIGTERM, &quit, nullptr);
    const auto request = ReadRequest(setup);
    if (!request) return 2;
    SayToParent(HelloLine());
    if (!request->capture.empty() && setup.startCapture) setup.startCapture(request->capture);
    PacketChannel = new TPacketChannel();
    SerialDrv = nullptr;
    ComPortIndex = -1;
    BaudIndex = -1;
    int status = 0;
    {
        ForwardedMessages messages;
        SetRawFrameRightReporter([](const std::string& hint) { SayToParent(HintLine(hint)); });
        const auto job = setup.jobs.find(request->mode);
        if (job != setup.jobs.end()) {
            status = job->second(*request);
        } else {
            RunAdapterPart(*request);
        }
        SetRawFrameRightReporter({});
    }
    ClosePacketChannel();
    delete PacketChannel;
    PacketChannel = nullptr;
    if (!request->capture.empty() && setup.finishCapture) setup.finishCapture();
    SayToParent(EndLine());
    return status;
}

} // namespace

void SayToParent(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::optional<int> RunScanWorkerIfAsked(int argc, char** argv, const ScanWorkerSetup& setup) {
    if (argc < 2 || std::strcmp(argv[1], WorkerFlag) != 0) return std::nullopt;
    return RunWorker(setup);
}

} // namespace kestrel
