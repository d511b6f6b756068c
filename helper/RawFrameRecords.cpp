/*
 * Writes records as a type byte, a four-byte little-endian length and the payload, and splits a
 * received byte stream back into them. RecordSplitter holds one record at a time. FreeSpace first
 * limits reads to the rest of the header, then to exactly the payload that header announced, so
 * Append never takes bytes of the next record. Next hands out the finished record and empties the
 * buffer. A header with an unknown type or an oversized length leaves the splitter malformed for
 * good.
 */
#include "helper/RawFrameRecords.h"

#include <algorithm>
#include <cstring>

namespace kestrel::rawframes {

namespace {
bool KnownType(uint8_t type) {
    return type >= static_cast<uint8_t>(RecordType::Bind) &&
           type <= static_cast<uint8_t>(RecordType::ShrinkRoom);
}
} // namespace

void AppendU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
}

// Little-endian, the inverse of AppendU32: bytes 01 00 00 00 read as 1.
uint32_t ReadU32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::vector<uint8_t> EncodeRecord(RecordType type, const uint8_t* payload, size_t length) {
    // The cut length is also what goes into the header, so the header always matches the payload
    // bytes that follow it.
    length = std::min<size_t>(length, MaxRecordPayload);
    std::vector<uint8_t> out;
    out.reserve(RecordHeaderSize + length);
    out.push_back(static_cast<uint8_t>(type));
    AppendU32(out, static_cast<uint32_t>(length));
    if (length > 0) out.insert(out.end(), payload, payload + length);
    return out;
}

std::vector<uint8_t> EncodeReply(uint32_t error, const uint8_t* data, size_t length) {
    std::vector<uint8_t> payload;
    AppendU32(payload, error);
    if (data && length > 0) payload.insert(payload.end(), data, data + length);
    return EncodeRecord(RecordType::Reply, payload.data(), payload.size());
}

size_t RecordSplitter::FreeSpace() const {
    if (malformed_) return 0;
    if (used_ < RecordHeaderSize) return RecordHeaderSize - used_;
    // With a header announcing 10 bytes, FreeSpace is 10 right after the header and 7 after three
    // payload bytes. It is 0 once the record is whole, until Next resets used_.
    return RecordHeaderSize + ReadU32(buffer_ + 1) - used_;
}

size_t RecordSplitter::Append(const uint8_t* bytes, size_t length) {
    size_t taken = 0;
    // Taken in steps: the header decides how much room the payload gets.
    while (taken < length && !malformed_) {
        const size_t room = FreeSpace();
        if (room == 0) break;
        const size_t step = std::min(room, length - taken);
        std::memcpy(buffer_ + used_, bytes + taken, step);
        used_ += step;
        taken += step;
        // The header is checked once, when its fifth byte arrives, before FreeSpace grants any
        // payload room from its length.
        if (used_ == RecordHeaderSize &&
            (!KnownType(buffer_[0]) || ReadU32(buffer_ + 1) > MaxRecordPayload))
            malformed_ = true;
    }
    return taken;
}

RecordSplitter::Outcome RecordSplitter::Next(Record& record) {
    if (malformed_) return Outcome::Malformed;
    if (used_ < RecordHeaderSize) return Outcome::NeedMore;
    const uint32_t length = ReadU32(buffer_ + 1);
    // A record with an empty payload is complete as soon as its header is.
    if (used_ < RecordHeaderSize + length) return Outcome::NeedMore;
    record.type = static_cast<RecordType>(buffer_[0]);
    record.payload.assign(buffer_ + RecordHeaderSize, buffer_ + RecordHeaderSize + length);
    used_ = 0;
    return Outcome::Record;
}

} // namespace kestrel::rawframes
