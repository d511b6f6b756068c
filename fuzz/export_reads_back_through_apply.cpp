// export writes only what apply takes back, as a property: whatever the
// station answers to the configuration and access queries (any text, or no
// answer at all), either export reports the station as not read whole, or
// the entry it writes reads back through apply's reader with exactly the
// station's values, so that applying it would change nothing.
//
// Input: for each of the eight queries in turn, one byte (odd: answered)
// and, when answered, a length byte and the answer's text; then the two
// version bytes of the station's identity, when any are left.
#include "cli/ExportEntry.h"
#include "cli/Scan.h"
#include "fleet/DesiredState.h"
#include "fleet/FirmwareVersion.h"
#include "fuzz/FuzzLink.h"
#include "platform/MessageBox.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

using namespace kestrel;
using nlohmann::json;

constexpr int Queries = 8; // ATn ATi ATESSID AT#c ATdomain ATsa ATsn ATs
constexpr size_t ReplySize = 98;

class SilentBoxes : public MessageBoxSink {
  public:
    void Show(const std::string&, const std::string&, MessageIcon) override {}
};

// The station's reply frame to the adapter, the text zero-terminated.
fuzz::Frame ReplyFrame(const uint8_t* text, size_t length) {
    fuzz::Frame frame(ReplySize, 0);
    FrameHeader header;
    header.destination = {0x02, 0x00, 0x00, 0x00, 0x00, 0xAA};
    header.source = fuzz::SeedStationMac;
    header.type = CommandReplyFrame;
    header.WriteTo(frame);
    std::copy_n(text, std::min(length, ReplySize - FrameHeaderSize - 1),
                frame.begin() + FrameHeaderSize);
    return frame;
}

// Lost answers are no frame: the next one answers the next query. at ends
// where the answers end.
std::deque<fuzz::Frame> AnswersOf(const uint8_t* data, size_t size, size_t& at) {
    std::deque<fuzz::Frame> frames;
    at = 0;
    for (int query = 0; query < Queries && at < size; ++query) {
        const bool answered = data[at++] & 1;
        if (!answered || at >= size) continue;
        const size_t wanted = data[at++];
        const size_t length = std::min<size_t>(wanted, size - at);
        frames.push_back(ReplyFrame(data + at, length));
        at += length;
    }
    return frames;
}

[[noreturn]] void Broken(const std::string& what, const json& written) {
    std::fprintf(stderr, "export wrote %s: %s\n", written.dump().c_str(), what.c_str());
    std::abort();
}

// What apply compares, as it compares it.
void CheckNothingToChange(const cli::StationAnswers& answers, const fleet::Desired& read,
                          const json& written) {
    const StationConfig& config = answers.config;
    if (read.type && *read.type != config.networkType) Broken("another type", written);
    if (read.essid && *read.essid != TextOf(config.essid)) Broken("another ESSID", written);
    if (read.channel && *read.channel != config.channel) Broken("another channel", written);
    if (read.access.mode && *read.access.mode != answers.accessMode)
        Broken("another access mode", written);
    if (read.firmwareVersion &&
        !fleet::VersionsMatch(*read.firmwareVersion, answers.firmwareVersion))
        Broken("another firmware version", written);
    if (!read.access.entries) return;
    const auto& wanted = *read.access.entries;
    for (const std::string& entry : answers.accessEntries)
        if (std::find(wanted.begin(), wanted.end(), entry) == wanted.end())
            Broken("a list without " + entry, written);
    for (const std::string& entry : wanted)
        if (std::find(answers.accessEntries.begin(), answers.accessEntries.end(), entry) ==
            answers.accessEntries.end())
            Broken("a list with " + entry, written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SilentBoxes boxes;
    SetMessageBoxSink(&boxes);
    static fuzz::FuzzPacketDriver driver;
    driver.framesPerTransmit = 1;
    size_t at = 0;
    driver.script = AnswersOf(data, size, at);
    fuzz::PrepareEthernetStation(driver, fuzz::SeedStationAddress);
    StationIdentity& identity = StationTable.identities[0];
    identity.bytes[StationIdentity::VersionOffset] = at < size ? data[at] : '2';
    identity.bytes[StationIdentity::VersionOffset + 1] = at + 1 < size ? data[at + 1] : '1';
    const cli::StationAnswers answers = cli::ReadStationAnswers();
    ClosePacketChannel();

    const cli::ExportedEntry entry = cli::ExportEntryOf(answers);
    if (!entry.unanswered.empty()) return 0; // reported, not written
    const json written = {{MacText(fuzz::SeedStationAddress), entry.state}};
    std::istringstream in(written.dump(2));
    std::vector<fleet::Desired> read;
    std::string why;
    if (!fleet::ReadDesiredState(in, "backup.json", read, why))
        Broken("what apply refuses: " + why, written);
    if (read.size() != 1) Broken("another number of stations", written);
    CheckNothingToChange(answers, read[0], written);
    return 0;
}
