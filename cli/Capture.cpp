#include "cli/Capture.h"

#include "link/PacketChannel.h"
#include "link/PacketDriver.h"
#include "platform/AtomicFile.h"
#include "platform/PcapPacketDriver.h"
#include "platform/SerialDevice.h"
#include "station/ByteOrder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrel::cli {

namespace {

constexpr uint16_t LinkTypeEthernet = 1;
constexpr uint16_t LinkTypeUser0 = 147;
constexpr uint8_t SlipEnd = 0xC0;
// Serial bytes further apart than this start a new burst.
constexpr int64_t BurstGapUs = 20000;
const char* const SerialInterface = "serial";

struct Record {
    int64_t timeUs = 0;
    bool serial = false;
    std::string interfaceName;
    std::vector<uint8_t> bytes;
};

int64_t NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string captureFile;
bool keepPasswords = false;

// Finds the password commands in a stream of text and puts the fixed mask in
// place of the passwords they carry, up to the line's end. A command counts
// only at the start of a line, so that image bytes that happen to spell one
// inside a frame stay as they are.
class PasswordMask {
  public:
    void Put(uint8_t byte, std::vector<uint8_t>& out) {
        if (hiding_) {
            if (!EndsLine(byte) && ++hidden_ <= MaxHidden) return;
            hiding_ = false;
        }
        out.push_back(byte);
        if (EndsLine(byte) || byte == SlipEnd) {
            line_.clear();
            tracking_ = true;
            return;
        }
        if (!tracking_) return;
        line_.push_back(static_cast<char>(std::tolower(byte)));
        if (line_ == "at#999=1/")
            Hide(RedactedPassword, out);
        else if (line_ == "at#pw")
            Hide(std::string(RedactedPassword) + "/" + RedactedPassword, out);
        else if (line_.size() >= LongestCommand)
            tracking_ = false;
    }

  private:
    // A password a station took once may exceed what the window types; the
    // mask still ends somewhere on a line that never ends.
    static constexpr size_t MaxHidden = 1024;
    static constexpr size_t LongestCommand = 9;

    static bool EndsLine(uint8_t byte) { return byte == '\r' || byte == '\n' || byte == '\0'; }
    void Hide(const std::string& mask, std::vector<uint8_t>& out) {
        out.insert(out.end(), mask.begin(), mask.end());
        hiding_ = true;
        hidden_ = 0;
        tracking_ = false;
        line_.clear();
    }

    std::string line_;
    bool tracking_ = true;
    bool hiding_ = false;
    size_t hidden_ = 0;
};

std::vector<uint8_t> MaskedText(std::span<const uint8_t> text) {
    PasswordMask mask;
    std::vector<uint8_t> out;
    for (const uint8_t byte : text)
        mask.Put(byte, out);
    return out;
}

// Command and reply frames (marker 0xF556, types 16 and 17) carry their line
// zero-terminated in 80 bytes from offset 18; the frame keeps its length.
constexpr size_t LineOffset = 18;
constexpr size_t LineField = 80;
constexpr uint16_t StationFrameMarker = 0xF556;

void MaskPasswordsInFrame(std::vector<uint8_t>& frame) {
    const std::span<const uint8_t> bytes(frame);
    if (frame.size() <= LineOffset || frame[12] != 0xAA || frame[13] != 0xAA ||
        ReadLE16(bytes, 14) != StationFrameMarker)
        return;
    const uint16_t type = ReadLE16(bytes, 16);
    if (type != 16 && type != 17) return;
    const size_t fieldEnd = std::min(frame.size(), LineOffset + LineField);
    const auto field = bytes.subspan(LineOffset, fieldEnd - LineOffset);
    const auto zero = std::find(field.begin(), field.end(), uint8_t{0});
    const auto line = field.first(static_cast<size_t>(zero - field.begin()));
    std::vector<uint8_t> masked = MaskedText(line);
    if (std::equal(masked.begin(), masked.end(), line.begin(), line.end())) return;
    // Room for the terminating zero; every byte after the line is cleared.
    masked.resize(std::min(masked.size(), field.size() - 1));
    std::fill(frame.begin() + LineOffset, frame.begin() + static_cast<std::ptrdiff_t>(fieldEnd),
              uint8_t{0});
    std::copy(masked.begin(), masked.end(), frame.begin() + LineOffset);
}

// One mask for each direction of the serial line.
PasswordMask serialMasks[2];
FILE* part = nullptr;
// The run's own folder of parts, made by the program the user started and
// handed to its workers: mode 0700, its name unknown beforehand, so that no
// one else can put a part or a link in a part's place.
std::string partFolder;
// The capture file, made new at the start and written at the end.
int captureFd = -1;

// Captures may hold passwords: every file is new (never one that is there,
// never through a link) and readable by its owner alone.
constexpr int NewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t OwnerOnly = 0600;

bool OpenPart() {
    if (part) std::fclose(part);
    part = nullptr;
    const std::string path = partFolder + "/" + std::to_string(getpid());
    const int fd = ::open(path.c_str(), NewFileFlags, OwnerOnly);
    if (fd < 0) return false;
    part = ::fdopen(fd, "wb");
    if (!part) ::close(fd);
    return part != nullptr;
}

template <typename T> void AppendLE(std::string& out, T value) {
    for (size_t i = 0; i < sizeof value; ++i)
        out.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
}

// Part records, little-endian: time (8 bytes), kind (1), name length (4) and
// name, byte count (4) and bytes. Each is written whole and flushed, so that
// a process that ends at any moment leaves every record it wrote before.
void WriteRecord(const Record& record) {
    if (!part) return;
    std::string bytes;
    AppendLE<uint64_t>(bytes, static_cast<uint64_t>(record.timeUs));
    AppendLE<uint8_t>(bytes, record.serial ? 1 : 0);
    AppendLE<uint32_t>(bytes, static_cast<uint32_t>(record.interfaceName.size()));
    bytes += record.interfaceName;
    AppendLE<uint32_t>(bytes, static_cast<uint32_t>(record.bytes.size()));
    bytes.append(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
    std::fwrite(bytes.data(), 1, bytes.size(), part);
    std::fflush(part);
}

constexpr uint32_t MaxNameLength = 4096;
constexpr uint32_t MaxRecordBytes = 1u << 20;

uint64_t ReadLE64(std::span<const uint8_t> bytes, size_t at) {
    return uint64_t{ReadLE32(bytes, at)} | uint64_t{ReadLE32(bytes, at + 4)} << 32;
}

// The records of one part, up to its first damaged one.
void ReadRecords(std::span<const uint8_t> bytes, std::vector<Record>& records) {
    size_t at = 0;
    for (;;) {
        if (!FitsIn(bytes, at, 13)) return;
        Record record;
        record.timeUs = static_cast<int64_t>(ReadLE64(bytes, at));
        const uint8_t kind = bytes[at + 8];
        const uint32_t nameLength = ReadLE32(bytes, at + 9);
        at += 13;
        if (kind > 1 || nameLength > MaxNameLength || !FitsIn(bytes, at, nameLength + size_t{4}))
            return;
        record.interfaceName.assign(reinterpret_cast<const char*>(bytes.data() + at), nameLength);
        at += nameLength;
        const uint32_t count = ReadLE32(bytes, at);
        at += 4;
        if (count > MaxRecordBytes || !FitsIn(bytes, at, count)) return;
        record.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
        record.serial = kind == 1;
        records.push_back(std::move(record));
    }
}

// Serial bytes gathered into bursts: one direction, no long gap, and a SLIP
// frame ends its burst at its closing END byte.
struct SerialBurst {
    bool sent = false;
    int64_t lastUs = 0;
    int64_t firstUs = 0;
    std::vector<uint8_t> bytes;

    void Flush() {
        if (bytes.empty()) return;
        WriteRecord({firstUs, true, SerialInterface, bytes});
        bytes.clear();
    }
    void Add(bool direction, const uint8_t* data, int count) {
        const int64_t now = NowUs();
        if (!bytes.empty() && (direction != sent || now - lastUs > BurstGapUs)) Flush();
        sent = direction;
        lastUs = now;
        for (int i = 0; i < count; ++i) {
            const uint8_t byte = data[i];
            // Text runs up to a SLIP frame's start; the frame ends at its END.
            if (byte == SlipEnd && !bytes.empty() && bytes.front() != SlipEnd) Flush();
            if (bytes.empty()) firstUs = now;
            bytes.push_back(byte);
            if (byte == SlipEnd && bytes.size() > 1 && bytes.front() == SlipEnd) {
                const bool onlyEnds =
                    std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == SlipEnd; });
                if (!onlyEnds) Flush();
            }
        }
    }
};

SerialBurst serialBurst;

// The pcap driver with every transmitted and received frame recorded.
class CapturingDriver : public PacketDriver {
  public:
    PacketHandle OpenDevice(int& error) override { return inner_.OpenDevice(error); }
    void CloseDevice(PacketHandle handle) override {
        inner_.CloseDevice(handle);
        adapters_.erase(handle);
    }
    PacketCallResult Control(PacketHandle handle, uint32_t code, const uint8_t* input,
                             uint32_t inputLength, uint8_t* output, uint32_t outputLength,
                             PacketRequest* request) override {
        if (code == PacketBindCode && input)
            adapters_[handle] =
                std::string(reinterpret_cast<const char*>(input),
                            strnlen(reinterpret_cast<const char*>(input), inputLength));
        if (code == PacketReceiveCode && request) pending_[request] = {output, outputLength};
        const PacketCallResult result =
            inner_.Control(handle, code, input, inputLength, output, outputLength, request);
        if (code == PacketTransmitCode && result.status == PacketCallStatus::Done && input)
            Capture(handle, input, inputLength);
        if (code == PacketReceiveCode && result.status == PacketCallStatus::Done) {
            if (request) pending_.erase(request);
            Capture(handle, output, result.bytes);
        }
        return result;
    }
    bool WaitForRequest(PacketRequest& request, int timeoutMs) override {
        const bool signalled = inner_.WaitForRequest(request, timeoutMs);
        // The driver forgets the buffer when it completes a request: it was noted at the call.
        const auto pending = pending_.find(&request);
        if (request.Completed && pending != pending_.end()) {
            const auto [output, room] = pending->second;
            pending_.erase(pending);
            if (request.Error == 0) Capture(request.Handle, output, std::min(request.Bytes, room));
        }
        return signalled;
    }

  private:
    void Capture(PacketHandle handle, const uint8_t* bytes, uint32_t count) {
        if (!bytes || count == 0) return;
        const auto adapter = adapters_.find(handle);
        std::vector<uint8_t> frame(bytes, bytes + count);
        if (!keepPasswords) MaskPasswordsInFrame(frame);
        WriteRecord({NowUs(), false, adapter == adapters_.end() ? "eth" : adapter->second,
                     std::move(frame)});
    }

    PcapPacketDriver inner_;
    std::map<PacketHandle, std::string> adapters_;
    std::map<PacketRequest*, std::pair<uint8_t*, uint32_t>> pending_;
};

CapturingDriver* capturingDriver = nullptr;

void Pad(std::string& block) {
    while (block.size() % 4)
        block.push_back('\0');
}
template <typename T> void Append(std::string& block, T value) {
    for (size_t i = 0; i < sizeof value; ++i)
        block.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
}
void AppendBlock(std::string& out, uint32_t type, std::string body) {
    Pad(body);
    std::string block;
    const uint32_t total = static_cast<uint32_t>(body.size() + 12);
    Append(block, type);
    Append(block, total);
    block += body;
    Append(block, total);
    out += block;
}

void WriteSectionHeader(std::string& out) {
    std::string body;
    Append<uint32_t>(body, 0x1A2B3C4D);
    Append<uint16_t>(body, 1);
    Append<uint16_t>(body, 0);
    Append<uint64_t>(body, ~uint64_t{0});
    AppendBlock(out, 0x0A0D0D0A, body);
}

void WriteInterface(std::string& out, uint16_t linkType, const std::string& name) {
    std::string body;
    Append<uint16_t>(body, linkType);
    Append<uint16_t>(body, 0);
    Append<uint32_t>(body, 65535);
    // if_name, then opt_endofopt.
    Append<uint16_t>(body, 2);
    Append<uint16_t>(body, static_cast<uint16_t>(name.size()));
    body += name;
    Pad(body);
    Append<uint32_t>(body, 0);
    AppendBlock(out, 1, body);
}

void WritePacket(std::string& out, uint32_t interfaceId, const Record& record) {
    std::string body;
    const uint64_t time = static_cast<uint64_t>(record.timeUs);
    Append<uint32_t>(body, interfaceId);
    Append<uint32_t>(body, static_cast<uint32_t>(time >> 32));
    Append<uint32_t>(body, static_cast<uint32_t>(time & 0xFFFFFFFFu));
    Append<uint32_t>(body, static_cast<uint32_t>(record.bytes.size()));
    Append<uint32_t>(body, static_cast<uint32_t>(record.bytes.size()));
    body.append(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
    AppendBlock(out, 6, body);
}

void TapSerial(bool sent, const uint8_t* bytes, int count) {
    if (keepPasswords || count <= 0) {
        serialBurst.Add(sent, bytes, count);
        return;
    }
    std::vector<uint8_t> masked;
    for (int i = 0; i < count; ++i)
        serialMasks[sent ? 1 : 0].Put(bytes[i], masked);
    serialBurst.Add(sent, masked.data(), static_cast<int>(masked.size()));
}

} // namespace

namespace {

void TapEverything(bool keepSecrets) {
    keepPasswords = keepSecrets;
    if (!capturingDriver) capturingDriver = new CapturingDriver();
    SetPacketDriver(capturingDriver);
    SetSerialTap(TapSerial);
}

} // namespace

namespace {

// The folder of the parts, made beside the capture in the folder already
// opened (no path looked up again), under a name no one can guess.
bool MakePartFolder(int folderFd, const std::string& name, std::string& made) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tail[9];
        std::snprintf(tail, sizeof tail, "%08x", static_cast<unsigned>(random()));
        made = name + ".part." + tail;
        if (::mkdirat(folderFd, made.c_str(), 0700) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

} // namespace

bool StartCapture(const std::string& file, bool keepSecrets, std::string& error) {
    // The capture's folder as every output's: reached through no link, and
    // for root one that no other user can change.
    std::string name;
    const int folderFd = OpenFolderOfOutput(file, name, error);
    if (folderFd < 0) return false;
    captureFd = ::openat(folderFd, name.c_str(), NewFileFlags, OwnerOnly);
    if (captureFd < 0) {
        const int why = errno;
        error =
            "cannot make the capture " + file + ": " + std::strerror(why) +
            (why == EEXIST || why == ELOOP ? " (a capture is always written to a new file)" : "");
        ::close(folderFd);
        return false;
    }
    std::string parts;
    if (!MakePartFolder(folderFd, name, parts)) {
        error = "cannot make a folder beside the capture " + file + ": " + std::strerror(errno);
        ::close(captureFd);
        captureFd = -1;
        ::unlinkat(folderFd, name.c_str(), 0);
        ::close(folderFd);
        return false;
    }
    ::close(folderFd);
    const size_t slash = file.rfind('/');
    partFolder = (slash == std::string::npos ? std::string() : file.substr(0, slash + 1)) + parts;
    captureFile = file;
    OpenPart();
    TapEverything(keepSecrets);
    return true;
}

const std::string& CapturePartFolder() {
    return partFolder;
}

void StartWorkerCapture(const std::string& folder, bool keepSecrets) {
    partFolder = folder;
    captureFile = folder;
    OpenPart();
    TapEverything(keepSecrets);
}

void FlushCapture() {
    if (captureFile.empty()) return;
    serialBurst.Flush();
    if (part) std::fflush(part);
}

std::string MergedCapture(const std::vector<std::string>& parts) {
    std::vector<Record> records;
    for (const std::string& bytes : parts)
        ReadRecords(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                    records);
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.timeUs < b.timeUs; });
    std::string out;
    WriteSectionHeader(out);
    std::map<std::string, uint32_t> interfaces;
    for (const Record& record : records) {
        const std::string key = (record.serial ? "s:" : "e:") + record.interfaceName;
        auto known = interfaces.find(key);
        if (known == interfaces.end()) {
            WriteInterface(out, record.serial ? LinkTypeUser0 : LinkTypeEthernet,
                           record.interfaceName);
            known = interfaces.emplace(key, static_cast<uint32_t>(interfaces.size())).first;
        }
        WritePacket(out, known->second, record);
    }
    return out;
}

bool FinishCapture() {
    if (captureFile.empty()) return true;
    FlushCapture();
    if (part) std::fclose(part);
    part = nullptr;
    // A worker leaves its part to the program that started it.
    if (captureFd < 0) return true;
    namespace fs = std::filesystem;
    std::vector<std::string> parts;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(partFolder, error)) {
        std::ifstream in(entry.path(), std::ios::binary);
        parts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        in.close();
        fs::remove(entry.path(), error);
    }
    fs::remove(partFolder, error);
    const std::string capture = MergedCapture(parts);
    bool written = true;
    for (size_t at = 0; written && at < capture.size();) {
        const ssize_t n = ::write(captureFd, capture.data() + at, capture.size() - at);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) at += static_cast<size_t>(n);
    }
    written = ::close(captureFd) == 0 && written;
    captureFd = -1;
    captureFile.clear();
    return written;
}

} // namespace kestrel::cli
