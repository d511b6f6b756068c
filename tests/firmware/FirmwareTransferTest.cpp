// The firmware image check and the program's side of the transfer, frame by
// frame: the check value of image files, the progress units, how each
// received frame is classified, and the exact bytes the program puts on a
// serial line that the test plays by hand.
#include "link/LinkLayer.h"
#include "platform/MessageBox.h"
#include "station/FirmwareImage.h"
#include "station/StationTable.h"
#include "station/UpgradeTransfer.h"
#include "tests/station/StationRig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace kestrel;
using kestrel::test::ScriptedSerialLine;

namespace {

using Bytes = std::vector<uint8_t>;

// Turns text into its bytes with no terminating zero, so Text("123456789") gives nine bytes.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Takes the first part by value and appends to that copy, so neither argument changes and either
// can be a temporary.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An open temporary file holding the bytes, positioned at its start.
struct TempImage {
    // A null std::tmpfile result is passed on as it is. Empty input skips the write, so the "empty
    // file" case really gets a file of zero bytes.
    explicit TempImage(const Bytes& bytes) : file(std::tmpfile()) {
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
        // The rewind puts the position at the start, where the image check and the transfer steps
        // are expected to begin.
        std::rewind(file);
    }
    ~TempImage() { std::fclose(file); }
    std::FILE* file;
};

// A frame as a station builds it: destination, source, markers, type, body.
Bytes StationFrame(uint16_t marker, uint16_t type, const Bytes& body = {},
                   const MacAddress& source = {0x01, 0x02, 0x01, 0x06, 0x03, 0x03}) {
    // Six destination bytes, then six source bytes, two 0xAA marker bytes, the marker low byte
    // first, and the type low byte first: an 18-byte header. The body starts at index 18.
    Bytes frame = {0xFF, 0xAA, 0x55, 0xA5, 0x5A, 0xFF};
    frame.insert(frame.end(), source.begin(), source.end());
    frame.insert(frame.end(),
                 {0xAA, 0xAA, static_cast<uint8_t>(marker), static_cast<uint8_t>(marker >> 8),
                  static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)});
    return Concat(frame, body);
}

Bytes BlockRequestBody(uint32_t offset, int16_t length) {
    // A negative length is kept by its two's-complement bits. For example, -5 goes out as FB FF,
    // so the program sees the same 16 bits a station would send.
    const auto len = static_cast<uint16_t>(length);
    // The offset goes out as four bytes, low byte first. Together with the length this makes a
    // six-byte body, so a block request is 24 bytes in all.
    return {static_cast<uint8_t>(offset),       static_cast<uint8_t>(offset >> 8),
            static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24),
            static_cast<uint8_t>(len),          static_cast<uint8_t>(len >> 8)};
}

// SLIP as RFC 1055 gives it, written here apart from the program's encoder.
std::string Slip(const Bytes& frame) {
    // Each frame opens and closes with C0. Inside it, C0 becomes DB DC and DB becomes DB DD, so no
    // C0 byte inside a frame can end it early.
    std::string out(1, '\xC0');
    for (uint8_t b : frame) {
        if (b == 0xC0)
            out += "\xDB\xDC";
        else if (b == 0xDB)
            out += "\xDB\xDD";
        else
            out += static_cast<char>(b);
    }
    return out + '\xC0';
}

// Keeps every call in order rather than just the last value, so tests can check how often and with
// what the bar was set.
struct NotedProgress : ProgressSink {
    void SetMaximum(int16_t value) override { maximum.push_back(value); }
    void SetPosition(int16_t value) override { position.push_back(value); }
    std::vector<int16_t> maximum;
    std::vector<int16_t> position;
};

} // namespace

TEST(FirmwareImageCheck, CrcTableGivesTheCatalogueCheckValue) {
    const Bytes digits = Text("123456789");
    // These expected values are fixed, so any change to the table or to the starting value makes
    // this fail.
    EXPECT_EQ(UpdateCrc16(Crc16Initial, digits.data(), digits.size()), 0x29B1);
    EXPECT_EQ(Crc16Table[1], 0x1021);
    EXPECT_EQ(Crc16Table[255], 0x1EF0);
}

// The last two bytes are read low byte first and must equal the CRC of everything before them.
TEST(FirmwareImageCheck, TrailingLittleEndianCrcDecides) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool passes;
    };
    const Case cases[] = {
        {"digits with B1 29", Concat(Text("123456789"), {0xB1, 0x29}), true},
        {"digits with the check bytes swapped", Concat(Text("123456789"), {0x29, 0xB1}), false},
        {"digits with a byte changed", Concat(Text("123456780"), {0xB1, 0x29}), false},
        {"FF FF alone: the CRC of nothing", {0xFF, 0xFF}, true},
        {"FF FE alone", {0xFF, 0xFE}, false},
        {"one byte: no check value", {0xFF}, false},
        {"empty file", {}, false},
    };
    for (const Case& c : cases) {
        TempImage image(c.bytes);
        // Starting away from offset 0 shows the check reads from the file's start, not from where
        // it was left. The ftell below shows it rewinds before returning.
        std::fseek(image.file, 3, SEEK_SET);
        EXPECT_EQ(CheckFirmwareImage(image.file), c.passes) << c.what;
        EXPECT_EQ(std::ftell(image.file), 0) << c.what << ": left at the start";
    }
}

TEST(FirmwareImageCheck, LargeImageCheckedInPieces) {
    Bytes image(300000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    // The CRC is computed once over the whole buffer. The file check must reach the same value
    // however it reads the file.
    const uint16_t crc = UpdateCrc16(Crc16Initial, image.data(), image.size());
    TempImage good(Concat(image, {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}));
    EXPECT_TRUE(CheckFirmwareImage(good.file));
    TempImage bad(Concat(image, {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}));
    EXPECT_FALSE(CheckFirmwareImage(bad.file));
}

// In every case the maximum equals size >> shift. For example, 4095 >> 8 is 15 and 4096 >> 12 is
// 1.
TEST(UpgradeProgress, UnitsAndMaximumByImageSize) {
    struct Case {
        int64_t size;
        int shift;
        int16_t maximum;
    };
    // 128 MiB is 2^27, and shifted by 12 it would be 32768, one more than int16_t holds. So the
    // shift rises to 13 and gives 16384. At 0xFFFFFFFF a shift of 17 gives 32767.
    const Case cases[] = {
        {2, 8, 0},
        {4095, 8, 15},
        {4096, 12, 1},
        {65536, 12, 16},
        {(128LL << 20) - 1, 12, 32767},
        // From 128 MiB on the units grow so that the bar still runs from 0 to full.
        {128LL << 20, 13, 16384},
        {0xFFFFFFFFLL, 17, 32767},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UpgradeProgressShift(c.size), c.shift) << c.size;
        EXPECT_EQ(UpgradeProgressMaximum(c.size), c.maximum) << c.size;
    }
}

TEST(UpgradeFrameClassification, ByStateMarkerTypeAndLength) {
    struct Case {
        const char* what;
        int32_t state;
        Bytes frame;
        int action;
    };
    // All frames here come from the same source address. Only the marker, the type and the body
    // decide the action.
    const Bytes sizeRequest = StationFrame(TransferMarker, 0);
    const Bytes blockRequest = StationFrame(TransferMarker, 2, BlockRequestBody(4096, 1024));
    const Bytes transferEnd = StationFrame(TransferMarker, 4);
    const Bytes probeReply = StationFrame(ProtocolMarker, 1);
    const Bytes accepted = StationFrame(ProtocolMarker, 3, {0});
    const Bytes refused = StationFrame(ProtocolMarker, 3, {1});
    Bytes wrongFirst = sizeRequest;
    // Index 12 is the first of the two 0xAA marker bytes. Changing it leaves everything else a
    // valid size request.
    wrongFirst[12] = 0xAB;
    // Every malformed or out-of-place frame in this table gets action 7. A size request gets 0 in
    // any state it is tried in.
    const Case cases[] = {
        {"start sends the probe, whatever is there", UpgradeStart, {}, 2},
        {"probe reply awaited", UpgradeAwaitProbeReply, probeReply, 3},
        {"probe reply while the answer is awaited", UpgradeAwaitUpgradeAnswer, probeReply, 7},
        {"answer 0 accepts", UpgradeAwaitUpgradeAnswer, accepted, 5},
        {"answer 1 refuses", UpgradeAwaitUpgradeAnswer, refused, 6},
        {"answer while the probe reply is awaited", UpgradeAwaitProbeReply, accepted, 7},
        {"answer without its status byte", UpgradeAwaitUpgradeAnswer,
         StationFrame(ProtocolMarker, 3), 7},
        {"size request in any state", UpgradeAwaitProbeReply, sizeRequest, 0},
        {"size request after blocks", UpgradeSending, sizeRequest, 0},
        {"block request", UpgradeSizeSent, blockRequest, 1},
        {"block request cut before its length", UpgradeSending,
         Bytes(blockRequest.begin(), blockRequest.begin() + 23), 7},
        {"transfer end", UpgradeAccepted, transferEnd, 4},
        {"unknown transfer type", UpgradeSending, StationFrame(TransferMarker, 3), 7},
        {"foreign second marker", UpgradeSending, StationFrame(0xF557, 0), 7},
        {"wrong first marker", UpgradeSending, wrongFirst, 7},
        {"shorter than a header", UpgradeSending, Bytes(sizeRequest.begin(), sizeRequest.end() - 1),
         7},
        {"nothing at all", UpgradeSending, {}, 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClassifyUpgradeFrame(c.state, c.frame), c.action) << c.what;
}

// The program's side against a serial line that the test plays by hand.
class SerialUpgradeExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(line.Ready());
        // The image is 6000 bytes: more than one 4096-byte progress unit and several blocks of up
        // to 2048 bytes.
        image.resize(6000);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<uint8_t>(i * 13 + 0xC0); // SLIP bytes among them
        file = std::make_unique<TempImage>(image);
    }
    // Puts the station's frame on the line and runs one step.
    int Step(const Bytes& frame) {
        line.peer.Write(Slip(frame));
        // The frame is already waiting on the line when the step runs. The returned action is what
        // the step ended on.
        return UpgradeStep(file->file, progress);
    }

    ScriptedSerialLine line;
    Bytes image;
    std::unique_ptr<TempImage> file;
    NotedProgress progress;
    RecordingMessageBox boxes;
};

TEST_F(SerialUpgradeExchange, ModeSwitchAsPlainTextThenProbeFromTheSerialHost) {
    BeginUpgrade();
    EXPECT_TRUE(UpgradeRunning);
    // The first step after BeginUpgrade does not wait for input. It writes the mode switch and the
    // probe, then awaits the reply.
    EXPECT_EQ(UpgradeStep(file->file, progress), 0);
    EXPECT_EQ(UpgradeState, UpgradeAwaitProbeReply);
    const Bytes probe = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x55,
                         0xA5, 0x5A, 0xFF, 0xAA, 0xAA, 0x56, 0xF5, 0x00, 0x00};
    // The plain text comes before the first SLIP frame, in that order, with nothing between.
    EXPECT_EQ(line.peer.ReadFor(100), "ATO\r\n" + Slip(probe));
}

TEST_F(SerialUpgradeExchange, AnswersEachRequestWithTheFileBytesAtItsOffset) {
    const MacAddress station = {0x00, 0x60, 0xB3, 0x12, 0x34, 0x56};
    BeginUpgrade();
    UpgradeStep(file->file, progress);
    // Drains the mode switch and the probe so that later reads see only the replies to the
    // station's frames.
    line.peer.ReadFor(50);

    // The probe reply's source becomes the destination of what follows; the
    // step stays for the answer.
    EXPECT_EQ(Step(StationFrame(ProtocolMarker, 1, {}, station)), 3);
    const Bytes request = {0x00, 0x60, 0xB3, 0x12, 0x34, 0x56, 0xFF, 0xAA, 0x55,
                           0xA5, 0x5A, 0xFF, 0xAA, 0xAA, 0x56, 0xF5, 0x02, 0x00};
    // The first six bytes are the station's address taken from the probe reply's source.
    EXPECT_EQ(line.peer.ReadFor(50), Slip(request));
    // Accepted: the step stays for the size request that follows at once.
    EXPECT_EQ(Step(StationFrame(ProtocolMarker, 3, {0}, station)), 3);
    EXPECT_EQ(UpgradeState, UpgradeAccepted);

    EXPECT_EQ(Step(StationFrame(TransferMarker, 0, {}, station)), 3);
    Bytes sizeReply = {0x00, 0x60, 0xB3, 0x12, 0x34, 0x56, 0xFF, 0xAA, 0x55, 0xA5, 0x5A,
                       0xFF, 0xAA, 0xAA, 0x55, 0xF5, 0x01, 0x00, 0x70, 0x17, 0x00, 0x00};
    EXPECT_EQ(line.peer.ReadFor(50), Slip(sizeReply));
    // 6000 is at least 4096, so the shift is 12, and 6000 >> 12 is 1.
    EXPECT_EQ(progress.maximum, std::vector<int16_t>{1}); // 6000 bytes in units of 4096

    line.peer.Write(Slip(StationFrame(TransferMarker, 2, BlockRequestBody(4096, 1024), station)));
    line.peer.Write(Slip(StationFrame(TransferMarker, 0, {}, station)));
    // Both queued frames are handled within one step. The step returns 3 once the line falls
    // quiet, so both replies appear in a single read.
    EXPECT_EQ(UpgradeStep(file->file, progress), 3); // served both, then silence
    Bytes blockReply = {0x00, 0x60, 0xB3, 0x12, 0x34, 0x56, 0xFF, 0xAA, 0x55, 0xA5, 0x5A, 0xFF,
                        0xAA, 0xAA, 0x55, 0xF5, 0x03, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04};
    blockReply.insert(blockReply.end(), image.begin() + 4096, image.begin() + 5120);
    // The 24-byte reply header plus the 1024 file bytes from offset 4096.
    EXPECT_EQ(blockReply.size(), 1048u);
    EXPECT_EQ(line.peer.ReadFor(50), Slip(blockReply) + Slip(sizeReply));
    EXPECT_EQ(UpgradeState, UpgradeSizeSent);
    EXPECT_EQ(progress.position, std::vector<int16_t>{1});

    // The rest of the file, in blocks of other sizes, out of order.
    for (const auto& [offset, length] :
         {std::pair<uint32_t, int16_t>{5120, 880}, {0, 2048}, {2048, 2048}})
        line.peer.Write(
            Slip(StationFrame(TransferMarker, 2, BlockRequestBody(offset, length), station)));
    EXPECT_EQ(UpgradeStep(file->file, progress), 3);
    line.peer.ReadFor(50);
    EXPECT_EQ(Step(StationFrame(TransferMarker, 4, {}, station)), 0);
    EXPECT_EQ(UpgradeState, UpgradeFinished);
    const Bytes ack = {0x00, 0x60, 0xB3, 0x12, 0x34, 0x56, 0xFF, 0xAA, 0x55, 0xA5,
                       0x5A, 0xFF, 0xAA, 0xAA, 0x55, 0xF5, 0x04, 0x00, 0x01, 0x00};
    EXPECT_EQ(line.peer.ReadFor(50), Slip(ack));
    // The bar's last position is 0 once the transfer is finished.
    EXPECT_EQ(progress.position.back(), 0);
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(SerialUpgradeExchange, UnservableBlockRequestsFailTheTransferAndSendNothing) {
    struct Case {
        const char* what;
        uint32_t offset;
        int16_t length;
        const char* says;
    };
    const Case cases[] = {
        {"past the end of the file", 5000, 1001, "past the end of the 6000-byte firmware file"},
        {"offset beyond the file", 0xFFFFFFF0u, 16, "past the end"},
        {"length 0", 0, 0, "a block holds 1 to 2048 bytes"},
        {"negative length", 0, -5, "a block holds 1 to 2048 bytes"},
        {"longer than a block reply holds", 0, 2049, "a block holds 1 to 2048 bytes"},
    };
    for (const Case& c : cases) {
        boxes.shown.clear();
        // Each case starts a fresh upgrade and forces the state to the one in which blocks are
        // served.
        BeginUpgrade();
        UpgradeState = UpgradeSizeSent;
        // Drains what earlier cases or steps wrote, so the read below sees only this case's
        // output.
        line.peer.ReadFor(30);
        EXPECT_EQ(Step(StationFrame(TransferMarker, 2, BlockRequestBody(c.offset, c.length))), 0)
            << c.what;
        EXPECT_EQ(UpgradeState, UpgradeFailed) << c.what;
        EXPECT_TRUE(UpgradeEnded(UpgradeState));
        EXPECT_EQ(line.peer.ReadFor(50), "") << c.what;
        ASSERT_EQ(boxes.shown.size(), 1u) << c.what;
        EXPECT_EQ(boxes.shown[0].title, "Upgrade Task");
        EXPECT_EQ(boxes.shown[0].icon, MessageIcon::Error);
        EXPECT_NE(boxes.shown[0].text.find(c.says), std::string::npos) << boxes.shown[0].text;
    }
    // The last byte of the file can still be served.
    BeginUpgrade();
    UpgradeState = UpgradeSizeSent;
    // 5999 + 1 reaches exactly 6000, the file's end, so the bound includes the last byte.
    EXPECT_EQ(Step(StationFrame(TransferMarker, 2, BlockRequestBody(5999, 1))), 3);
    EXPECT_EQ(UpgradeState, UpgradeSending);
}

// The served blocks of a 300-byte image before the station's end frame; the
// end finishes the transfer only when they hold every byte of the file.
TEST_F(SerialUpgradeExchange, TransferEndCountsOnlyOnceTheWholeFileWasServed) {
    // Replaces the fixture's 6000-byte file with its first 300 bytes, to keep the coverage counts
    // small.
    file = std::make_unique<TempImage>(Bytes(image.begin(), image.begin() + 300));
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, int16_t>> blocks;
        bool finished;
        const char* says; // in the failure's message
    };
    const Case cases[] = {
        {"end right after the acceptance", {}, false, " 0 of its 300 bytes"},
        {"first block only", {{0, 100}}, false, " 100 of its 300 bytes"},
        {"all but the last byte",
         {{0, 100}, {100, 100}, {200, 99}},
         false,
         " 299 of its 300 bytes"},
        {"all but the first byte",
         {{1, 100}, {101, 100}, {201, 99}},
         false,
         " 299 of its 300 bytes"},
        {"a gap in the middle", {{0, 100}, {101, 199}}, false, " 299 of its 300 bytes"},
        {"the same block twice counts once",
         {{0, 100}, {0, 100}, {200, 100}},
         false,
         " 200 of its 300 bytes"},
        {"every byte, in order", {{0, 100}, {100, 100}, {200, 100}}, true, ""},
        {"every byte, backwards and overlapping",
         {{250, 50}, {120, 150}, {1, 120}, {0, 1}},
         true,
         ""},
    };
    for (const Case& c : cases) {
        boxes.shown.clear();
        BeginUpgrade();
        UpgradeState = UpgradeAccepted;
        for (const auto& [offset, length] : c.blocks)
            line.peer.Write(
                Slip(StationFrame(TransferMarker, 2, BlockRequestBody(offset, length))));
        if (!c.blocks.empty()) {
            // The queued block requests are served within one step, so every block counts before
            // the end frame arrives.
            EXPECT_EQ(UpgradeStep(file->file, progress), 3) << c.what;
        }
        line.peer.ReadFor(50);

        EXPECT_EQ(Step(StationFrame(TransferMarker, 4)), 0) << c.what;
        const std::string sent = line.peer.ReadFor(50);
        if (c.finished) {
            EXPECT_EQ(UpgradeState, UpgradeFinished) << c.what;
            // The acknowledgement in the earlier exchange carries type byte 04, so its presence
            // marks an acknowledged end.
            EXPECT_NE(sent.find('\x04'), std::string::npos) << c.what << ": acknowledged";
            EXPECT_TRUE(boxes.shown.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(UpgradeState, UpgradeFailed) << c.what;
        EXPECT_TRUE(UpgradeEnded(UpgradeState));
        EXPECT_EQ(sent, "") << c.what << ": an early end is not acknowledged";
        ASSERT_EQ(boxes.shown.size(), 1u) << c.what;
        EXPECT_EQ(boxes.shown[0].title, "Upgrade Task");
        EXPECT_EQ(boxes.shown[0].icon, MessageIcon::Error);
        EXPECT_NE(boxes.shown[0].text.find("ended the transfer before it had the whole"),
                  std::string::npos)
            << boxes.shown[0].text;
        EXPECT_NE(boxes.shown[0].text.find(c.says), std::string::npos) << boxes.shown[0].text;
    }
}

// What an earlier transfer served does not count for the next one.
TEST_F(SerialUpgradeExchange, ServedBytesAreForgottenWhenAnUpgradeBegins) {
    file = std::make_unique<TempImage>(Bytes(image.begin(), image.begin() + 300));
    BeginUpgrade();
    UpgradeState = UpgradeAccepted;
    line.peer.Write(Slip(StationFrame(TransferMarker, 2, BlockRequestBody(0, 300))));
    EXPECT_EQ(UpgradeStep(file->file, progress), 3);
    line.peer.ReadFor(50);

    // A second BeginUpgrade on the same file must clear the bytes counted as served. Otherwise the
    // full 300-byte block above would let the end succeed.
    BeginUpgrade();
    UpgradeState = UpgradeAccepted;
    EXPECT_EQ(Step(StationFrame(TransferMarker, 4)), 0);
    EXPECT_EQ(UpgradeState, UpgradeFailed);
    // Only the mode-switch text reaches the line; no acknowledgement frame follows it.
    EXPECT_EQ(line.peer.ReadFor(50), "ATO\r\n") << "no acknowledgement";
}

TEST_F(SerialUpgradeExchange, RefusalShowsErrorOneAndEndsTheStep) {
    BeginUpgrade();
    UpgradeState = UpgradeAwaitUpgradeAnswer;
    // A status of 7, like the 1 in the classification table, refuses the upgrade. The message text
    // is "Error 1" either way.
    EXPECT_EQ(Step(StationFrame(ProtocolMarker, 3, {7})), 0);
    EXPECT_EQ(UpgradeState, UpgradeRefused);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0], (ShownMessage{"Error 1", "Upgrade Task", MessageIcon::Warning}));
}

TEST_F(SerialUpgradeExchange, ShortFramesAreIgnoredButCountAsHeard) {
    BeginUpgrade();
    UpgradeState = UpgradeAwaitProbeReply;
    // The counter is set above 0 first, so the check below shows that even an unusable frame
    // resets it.
    UpgradeIdleTicks = 4;
    // Three bytes is shorter than the 18-byte header. The state stays as it was, and nothing is
    // answered.
    EXPECT_EQ(Step(Bytes{0xAA, 0xAA, 0x55}), 0);
    EXPECT_EQ(UpgradeState, UpgradeAwaitProbeReply);
    EXPECT_EQ(UpgradeIdleTicks, 0);
    line.peer.ReadFor(30);
    EXPECT_EQ(line.peer.ReadFor(30), "");
}

TEST_F(SerialUpgradeExchange, SilenceForFiveTicksTimesOutOnTheSixth) {
    BeginUpgrade();
    UpgradeStep(file->file, progress);
    // Five silent ticks keep waiting for the probe reply. The sixth gives the timeout.
    for (int tick = 1; tick <= 5; ++tick)
        EXPECT_EQ(UpgradeTick(file->file, progress), UpgradeAwaitProbeReply) << tick;
    EXPECT_EQ(UpgradeTick(file->file, progress), UpgradeTimedOut);
    // Without a transfer, a tick only counts.
    UpgradeRunning = false;
    UpgradeState = UpgradeStart;
    EXPECT_EQ(UpgradeTick(file->file, progress), UpgradeStart);
    // The line's output still begins with the mode-switch text written by the first step above.
    EXPECT_EQ(line.peer.ReadFor(30).find("ATO\r\n"), 0u);
}
