#include "station/ScanEngine.h"

#include "link/LinkLayer.h"
#include "link/PacketChannel.h"
#include "platform/RawFrameRight.h"
#include "platform/Wait.h"
#include "platform/WorkerProcess.h"
#include "station/ConfigRead.h"
#include "station/Discovery.h"
#include "station/Latin1Utf8.h"
#include "station/Protocol.h"
#include "station/SharedState.h"
#include "station/StationTable.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace kestrel {

using nlohmann::json;

namespace {

const char* const WorkerFlag = "--scan-worker";

std::string scanWorkerCapture;

// The worker writes every text through Utf8FromLatin1, so only a damaged
// report fails to convert back.
std::string Latin1Of(const std::string& utf8) {
    return Latin1FromUtf8(utf8).value_or("?");
}

std::string HexOf(std::span<const uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : bytes) {
        text.push_back(Digits[byte >> 4]);
        text.push_back(Digits[byte & 15]);
    }
    return text;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fills out with the bytes of the text; bytes beyond the text stay zero.
void BytesOfHex(const std::string& text, std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    for (size_t i = 0; i / 2 < out.size() && i + 1 < text.size(); i += 2) {
        const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return;
        out[i / 2] = static_cast<uint8_t>(high * 16 + low);
    }
}

MessageIcon IconOfName(const std::string& name) {
    for (const MessageIcon icon : {MessageIcon::Error, MessageIcon::Warning, MessageIcon::Question})
        if (name == MessageIconName(icon)) return icon;
    return MessageIcon::None;
}

json StationJson(const FoundStation& station) {
    const StationConfig& config = station.config;
    return {{"identity", HexOf(station.identity.bytes)},
            {"listed_as", Utf8FromLatin1(station.addressText)},
            {"config",
             {{"address", HexOf(config.stationAddress)},
              {"address_text", Utf8FromLatin1(TextOf(config.addressText))},
              {"type", config.networkType},
              {"essid", Utf8FromLatin1(TextOf(config.essid))},
              {"channel", config.channel},
              {"domain", config.domain},
              {"answered", config.answeredQueries}}}};
}

FoundStation StationOfJson(const json& event) {
    FoundStation station;
    BytesOfHex(event.value("identity", ""), station.identity.bytes);
    station.addressText = Latin1Of(event.value("listed_as", ""));
    const json config = event.value("config", json::object());
    StationConfig& c = station.config;
    c = StationConfig{};
    BytesOfHex(config.value("address", ""), c.stationAddress);
    SetText(c.addressText, Latin1Of(config.value("address_text", "")));
    c.networkType = config.value("type", int32_t{NetworkTypeUnknown});
    SetText(c.essid, Latin1Of(config.value("essid", "")));
    c.channel = config.value("channel", int32_t{0});
    c.domain = config.value("domain", int32_t{0});
    c.answeredQueries = config.value("answered", uint32_t{0}) & AllConfigQueries;
    return station;
}

// ---- The worker's side ----

void Emit(const json& event) {
    const std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// A worker's message boxes are confirmed at once and told to the parent,
// which shows them when the adapter's turn comes.
class ForwardedMessages : public MessageBoxSink {
  public:
    ForwardedMessages() : previous_(CurrentMessageBoxSink()) { SetMessageBoxSink(this); }
    ~ForwardedMessages() override { SetMessageBoxSink(previous_); }
    void Show(const std::string& text, const std::string& title, MessageIcon icon) override {
        Emit({{"event", "message"},
              {"text", Utf8FromLatin1(text)},
              {"title", Utf8FromLatin1(title)},
              {"icon", MessageIconName(icon)}});
    }

  private:
    MessageBoxSink* previous_;
};

class ForwardedReport : public AdapterScanReport {
  public:
    void Found(int count) override { Emit({{"event", "found"}, {"count", count}}); }
    // The parent answers once the rows before this adapter are known; a
    // parent that is gone takes nothing.
    int Taken() override {
        std::string line;
        if (!std::getline(std::cin, line)) return 0;
        const json answer = json::parse(line, nullptr, false);
        return answer.is_object() ? answer.value("taken", 0) : 0;
    }
    void Station(const FoundStation& station) override {
        json event = StationJson(station);
        event["event"] = "station";
        Emit(event);
    }
};

std::vector<MacAddress> AddressesOfJson(const json& list) {
    std::vector<MacAddress> addresses;
    if (!list.is_array()) return addresses;
    for (const json& text : list) {
        MacAddress address{};
        BytesOfHex(text.is_string() ? text.get<std::string>() : "", address);
        addresses.push_back(address);
    }
    return addresses;
}

void RunWorkerPart(const json& request) {
    const std::string adapter = request.value("adapter", "");
    const std::string mode = request.value("mode", "");
    if (mode == "identify") {
        IdentifyOnAdapter(adapter, AddressesOfJson(request.value("addresses", json::array())),
                          [](size_t n, const StationIdentity& identity) {
                              Emit({{"event", "station"},
                                    {"address_index", n},
                                    {"identity", HexOf(identity.bytes)}});
                          });
        return;
    }
    ForwardedReport report;
    ScanAdapterPart(adapter, report, mode == "scan");
}

int RunWorker(const ScanWorkerSetup& setup) {
    // A worker never outlives the program that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string line;
    if (!std::getline(std::cin, line)) return 1;
    const json request = json::parse(line, nullptr, false);
    if (!request.is_object() || request.value("parent", -1) != ::getppid()) return 1;
    const std::string capture = request.value("capture", "");
    if (!capture.empty() && setup.startCapture) setup.startCapture(capture);
    PacketChannel = new TPacketChannel();
    SerialDrv = nullptr;
    ComPortIndex = -1;
    BaudIndex = -1;
    {
        ForwardedMessages messages;
        SetRawFrameRightReporter([](const std::string&) { Emit({{"event", "hint"}}); });
        RunWorkerPart(request);
        SetRawFrameRightReporter({});
    }
    ClosePacketChannel();
    delete PacketChannel;
    PacketChannel = nullptr;
    if (!capture.empty() && setup.finishCapture) setup.finishCapture();
    Emit({{"event", "end"}});
    return 0;
}

// ---- The parent's side ----

struct AdapterWorker {
    std::string adapter;
    WorkerProcess process;
    std::string pending;
    std::deque<json> events;
    bool ended = false;
    int found = -1; // unknown until reported; 0 for an adapter that was not bound
    bool takenSent = false;
};

class AdapterWorkers {
  public:
    AdapterWorkers(const std::string& mode, const std::vector<MacAddress>& addresses) {
        json request = {{"mode", mode}, {"parent", ::getpid()}, {"capture", scanWorkerCapture}};
        json list = json::array();
        for (const MacAddress& address : addresses)
            list.push_back(HexOf(address));
        request["addresses"] = list;
        workers_.resize(AdapterList.size());
        for (size_t k = 0; k < AdapterList.size(); ++k) {
            AdapterWorker& worker = workers_[k];
            worker.adapter = AdapterList[k];
            request["adapter"] = AdapterList[k];
            if (!worker.process.Start({WorkerFlag}) || !worker.process.Send(request.dump() + "\n"))
                EndWorkerEarly(worker, "could not be started");
        }
    }
    ~AdapterWorkers() { StopAll(); }

    size_t Count() const { return workers_.size(); }
    AdapterWorker& operator[](size_t k) { return workers_[k]; }

    // Waits until some worker has said more (running the wait hook), and
    // takes what they said. False when none is left to hear from, or the
    // user asked to quit.
    bool Hear() {
        std::vector<pollfd> fds;
        std::vector<size_t> owners;
        for (size_t k = 0; k < workers_.size(); ++k) {
            if (workers_[k].ended) continue;
            fds.push_back({workers_[k].process.Socket(), POLLIN, 0});
            owners.push_back(k);
        }
        if (fds.empty() || QuitRequested()) return false;
        if (PollWithHook(fds.data(), static_cast<unsigned>(fds.size()), -1) < 0) return false;
        if (QuitRequested()) return false;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents) TakeFrom(workers_[owners[i]]);
        return true;
    }

    void StopAll() {
        for (AdapterWorker& worker : workers_)
            worker.process.Kill();
    }

  private:
    void EndWorker(AdapterWorker& worker) {
        if (worker.ended) return;
        worker.ended = true;
        if (worker.found < 0) worker.found = 0;
        worker.events.push_back({{"event", "end"}});
        // Reaped when the search ends: waiting here for its exit would hold
        // up the next adapter's turn.
    }

    // The user would otherwise see an adapter with no station and no reason.
    void EndWorkerEarly(AdapterWorker& worker, const char* what) {
        if (worker.ended) return;
        std::fprintf(stderr, "The search of adapter %s %s; its stations are not listed.\n",
                     worker.adapter.c_str(), what);
        EndWorker(worker);
    }

    void TakeFrom(AdapterWorker& worker) {
        const bool open = worker.process.Receive(worker.pending);
        size_t end;
        while (!worker.ended && (end = worker.pending.find('\n')) != std::string::npos) {
            json event = json::parse(worker.pending.substr(0, end), nullptr, false);
            worker.pending.erase(0, end + 1);
            if (!event.is_object()) continue;
            const std::string kind = event.value("event", "");
            if (kind == "found") worker.found = std::max(event.value("count", 0), 0);
            if (kind == "end") {
                EndWorker(worker);
            } else {
                worker.events.push_back(std::move(event));
            }
        }
        // A worker that died without its end is an adapter with nothing found.
        if (!open) EndWorkerEarly(worker, "ended before it was done");
    }

    std::vector<AdapterWorker> workers_;
};

// How many of an adapter's found stations a scan takes behind rows filled
// rows: up to 15 rows in all, one per adapter from then on, 30 at most.
int TakenBehind(int rows, int found) {
    const int capacity = DiscoveryCapacity(rows);
    if (capacity <= 0) return 0;
    return StationsThatFit(rows, std::min(found, capacity));
}

// Tells each worker how many of its stations to read, as soon as the rows
// before its adapter are known.
void SendTakenCounts(AdapterWorkers& workers, int serialRows) {
    int rows = serialRows;
    for (size_t k = 0; k < workers.Count(); ++k) {
        AdapterWorker& worker = workers[k];
        if (worker.found < 0) return;
        const int taken = TakenBehind(rows, worker.found);
        if (!worker.takenSent && !worker.ended)
            worker.process.Send(json{{"taken", taken}}.dump() + "\n");
        worker.takenSent = true;
        rows += taken;
    }
}

void ShowReplayed(const json& event, size_t adapter, AdapterOutcome& outcome) {
    ShownMessage message{Latin1Of(event.value("text", "")), Latin1Of(event.value("title", "")),
                         IconOfName(event.value("icon", ""))};
    outcome.messages.push_back(message);
    ShowMessageFrom(AdapterList[adapter], message.text, message.title, message.icon);
}

void AddFoundRow(StationListSink& list, int adapter, const FoundStation& station) {
    const auto row = static_cast<size_t>(StationTable.StationCount);
    StationTable.identities[row] = station.identity;
    StationTable.configs[row] = station.config;
    StationTable.linkIndexes[row] = adapter;
    list.AddRow(MakeStationRow(station.addressText, false, station.identity, station.config));
    ++StationTable.StationCount;
}

// One adapter's turn, as far as its worker has reported: its message boxes
// and rows in the order they happened. An adapter met with the table full is
// passed over whole, messages included, as the scan has always done. True
// when the turn is over.
class AdapterTurn {
  public:
    AdapterTurn(int adapter, AdapterOutcome& outcome)
        : adapter_(adapter), first_(StationTable.StationCount),
          skipped_(DiscoveryCapacity(first_) <= 0), outcome_(outcome) {}

    bool Replay(AdapterWorker& worker, StationListSink& list) {
        while (!worker.events.empty()) {
            const json event = std::move(worker.events.front());
            worker.events.pop_front();
            const std::string kind = event.value("event", "");
            if (kind == "end") {
                if (outcome_.bound && !skipped_)
                    StationTable.CurrentStation = StationTable.StationCount;
                return true;
            }
            if (skipped_) continue;
            if (kind == "message") {
                ShowReplayed(event, static_cast<size_t>(adapter_), outcome_);
            } else if (kind == "hint") {
                ReportMissingRawFrameRight();
            } else if (kind == "found") {
                outcome_.bound = true;
                taken_ = TakenBehind(first_, std::max(event.value("count", 0), 0));
                StationTable.CurrentStation = first_;
                StationTable.linkIndexes[static_cast<size_t>(first_)] = adapter_;
            } else if (kind == "station" && added_ < taken_) {
                AddFoundRow(list, adapter_, StationOfJson(event));
                ++added_;
            }
        }
        return false;
    }

  private:
    int adapter_;
    int first_;
    bool skipped_;
    AdapterOutcome& outcome_;
    int taken_ = 0;
    int added_ = 0;
};

// The serial station's identity beside the lookup on the adapters: row 0 of
// the table holds it when it answered.
std::optional<MacAddress> IdentifySerialStation() {
    ProbeSerialPort();
    if (!SerialStationReachable()) return std::nullopt;
    StationTable.CurrentStation = SerialStation;
    StationIdentity identity;
    if (!QueryStationIdentity(identity)) return std::nullopt;
    StationTable.identities[0] = identity;
    return identity.StationAddress();
}

struct Answer {
    int adapter = -2; // -2: none yet; SerialLink for the serial station
    StationIdentity identity{};
};

bool Unanswered(const Answer& answer) {
    return answer.adapter == -2;
}

bool AllAnswered(const std::vector<Answer>& answers) {
    return std::none_of(answers.begin(), answers.end(), Unanswered);
}

// Takes the workers' answers in the order they came; the first for an
// address decides it. Message boxes are kept for the replay.
void TakeAnswers(AdapterWorkers& workers, const std::vector<MacAddress>& addresses,
                 std::vector<Answer>& answers, std::vector<std::vector<json>>& messages) {
    for (size_t k = 0; k < workers.Count(); ++k) {
        AdapterWorker& worker = workers[k];
        while (!worker.events.empty()) {
            const json event = std::move(worker.events.front());
            worker.events.pop_front();
            const std::string kind = event.value("event", "");
            if (kind == "message" || kind == "hint") messages[k].push_back(event);
            if (kind != "station") continue;
            const size_t n = event.value("address_index", answers.size());
            if (n >= answers.size() || answers[n].adapter != -2) continue;
            answers[n].adapter = static_cast<int>(k);
            BytesOfHex(event.value("identity", ""), answers[n].identity.bytes);
            // It answered at this address: commands go there too, as they do
            // after a scan found that the station takes them only at its MAC.
            answers[n].identity.SetStationAddress(addresses[n]);
        }
    }
}

} // namespace

void ScanStations(StationListSink& list) {
    SearchStations(list, SearchDepth::Full);
}

namespace {

std::vector<AdapterOutcome> SearchWithSerial(StationListSink& list, SearchDepth depth,
                                             bool withSerial) {
    std::vector<AdapterOutcome> outcomes(AdapterList.size());
    StationTable.StationCount = 0;
    list.DeleteAllRows();
    AdapterWorkers workers(depth == SearchDepth::Full ? "scan" : "discover", {});
    if (withSerial) {
        ProbeSerialPort();
        if (SerialStationReachable()) AddSerialRow(list);
    }
    const int serialRows = StationTable.StationCount;
    size_t turn = 0;
    std::optional<AdapterTurn> current;
    while (turn < workers.Count()) {
        if (depth == SearchDepth::Full) SendTakenCounts(workers, serialRows);
        if (!current) current.emplace(static_cast<int>(turn), outcomes[turn]);
        if (current->Replay(workers[turn], list)) {
            current.reset();
            ++turn;
            continue;
        }
        if (!workers.Hear()) break;
    }
    workers.StopAll();
    return outcomes;
}

// Addresses that took no identity request of their own may still be what a
// scan lists: the address a station announces in its discovery reply,
// which need not be the one it answers from. Discovery on every adapter,
// its message boxes already told, looks for those.
void FindByAnnouncedAddress(const std::vector<MacAddress>& addresses,
                            std::vector<Answer>& answers) {
    if (AdapterList.empty() || AllAnswered(answers)) return;
    CollectedStationList rows;
    {
        RecordingMessageBox toldAlready;
        SearchWithSerial(rows, SearchDepth::DiscoveryOnly, false);
    }
    for (size_t n = 0; n < addresses.size(); ++n) {
        for (int row = 0; row < StationTable.StationCount && Unanswered(answers[n]); ++row) {
            const StationIdentity& identity = StationTable.identities[static_cast<size_t>(row)];
            if (identity.StationAddress() == addresses[n])
                answers[n] = {StationTable.linkIndexes[static_cast<size_t>(row)], identity};
        }
    }
}

} // namespace

std::vector<AdapterOutcome> SearchStations(StationListSink& list, SearchDepth depth) {
    return SearchWithSerial(list, depth, true);
}

std::vector<int> FindStationsByAddress(const std::vector<MacAddress>& addresses,
                                       std::vector<AdapterOutcome>* outcomes) {
    std::vector<Answer> answers(addresses.size());
    std::vector<std::vector<json>> messages(AdapterList.size());
    StationTable.StationCount = 0;
    AdapterWorkers workers("identify", addresses);
    if (const auto serial = IdentifySerialStation()) {
        for (size_t n = 0; n < addresses.size(); ++n)
            if (addresses[n] == *serial) answers[n] = {SerialLink, StationTable.identities[0]};
    }
    TakeAnswers(workers, addresses, answers, messages);
    while (!AllAnswered(answers) && workers.Hear())
        TakeAnswers(workers, addresses, answers, messages);
    workers.StopAll();
    TakeAnswers(workers, addresses, answers, messages);

    std::vector<AdapterOutcome> told(AdapterList.size());
    for (size_t k = 0; k < messages.size(); ++k) {
        for (const json& event : messages[k]) {
            if (event.value("event", "") == "hint") {
                ReportMissingRawFrameRight();
            } else {
                ShowReplayed(event, k, told[k]);
            }
        }
    }
    if (outcomes) *outcomes = std::move(told);
    FindByAnnouncedAddress(addresses, answers);
    StationTable.StationCount = 0;

    // The serial station keeps row 0, as in a scan.
    std::vector<int> rows(addresses.size(), -1);
    for (size_t n = 0; n < answers.size(); ++n) {
        if (answers[n].adapter != SerialLink) continue;
        rows[n] = 0;
        StationTable.identities[0] = answers[n].identity;
        StationTable.linkIndexes[0] = SerialLink;
        StationTable.StationCount = 1;
    }
    for (size_t n = 0; n < answers.size(); ++n) {
        if (answers[n].adapter < 0 || StationTable.StationCount >= StationTableRows) continue;
        const auto row = static_cast<size_t>(StationTable.StationCount);
        StationTable.identities[row] = answers[n].identity;
        StationTable.configs[row] = StationConfig{};
        StationTable.configs[row].networkType = NetworkTypeUnknown;
        StationTable.linkIndexes[row] = answers[n].adapter;
        rows[n] = StationTable.StationCount++;
    }
    return rows;
}

void SetScanWorkerCapture(const std::string& file) {
    scanWorkerCapture = file;
}

std::optional<int> RunScanWorkerIfAsked(int argc, char** argv, const ScanWorkerSetup& setup) {
    if (argc < 2 || std::strcmp(argv[1], WorkerFlag) != 0) return std::nullopt;
    return RunWorker(setup);
}

} // namespace kestrel
