// The conversation between a program and the raw-frame helper over their
// socket pair. Every message is one record: a type byte, the payload's length
// as four bytes little-endian, then the payload. The helper serves one
// adapter: the caller binds it once, then sends frames and reads the frames
// the helper delivers, the replies to its requests in between.
//
//   caller -> helper   Bind   adapter name (without a zero)
//                      Send   one Ethernet frame
//                      CountLost   (empty) asks for the station frames lost
//                             since the last ask: the Reply carries them as
//                             a u32 after its error number
//                      ShrinkRoom  the receive room wanted, in bytes (u32):
//                             never more than the helper has (for tests)
//   helper -> caller   Reply  error number (u32, 0: done), then for Bind the
//                             adapter's six-byte address
//                      Frame  one station frame received on the adapter
//
// The first record the helper writes, before it reads anything, is a Reply:
// 0 when it holds its packet socket, else why it could not open one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel::rawframes {

enum class RecordType : uint8_t {
    Bind = 1,
    Send = 2,
    Reply = 3,
    Frame = 4,
    CountLost = 5,
    ShrinkRoom = 6,
};

constexpr size_t RecordHeaderSize = 5;
// Room for every frame the helper sends or delivers (a received frame longer
// than this is cut, as a receive buffer would cut it).
constexpr uint32_t MaxRecordPayload = 2048;

constexpr uint16_t StationEtherType = 0xAAAA;
constexpr size_t EthernetHeaderSize = 14;
// An Ethernet frame without its check sequence: 14 header bytes and up to
// 1500 bytes of payload.
constexpr size_t MaxStationFrameLength = 1514;
constexpr size_t MacLength = 6;

struct Record {
    RecordType type = RecordType::Reply;
    std::vector<uint8_t> payload;
};

void AppendU32(std::vector<uint8_t>& out, uint32_t value);
uint32_t ReadU32(const uint8_t* bytes);

// The bytes of one record; payloads longer than MaxRecordPayload are cut.
std::vector<uint8_t> EncodeRecord(RecordType type, const uint8_t* payload, size_t length);
std::vector<uint8_t> EncodeReply(uint32_t error, const uint8_t* data = nullptr, size_t length = 0);

// Splits a byte stream into records. It holds at most one record's bytes:
// FreeSpace() says how much the next read may bring.
class RecordSplitter {
  public:
    enum class Outcome { Record, NeedMore, Malformed };

    size_t FreeSpace() const;
    // Takes up to FreeSpace() bytes; returns how many it took.
    size_t Append(const uint8_t* bytes, size_t length);
    // The next complete record, if any. Malformed (an unknown type or a length
    // over the bound) is final: the stream cannot be resynchronised.
    Outcome Next(Record& record);
    // True when bytes of an unfinished record are held.
    bool HoldsPartialRecord() const { return used_ > 0; }

  private:
    uint8_t buffer_[RecordHeaderSize + MaxRecordPayload] = {};
    size_t used_ = 0;
    bool malformed_ = false;
};

} // namespace kestrel::rawframes
