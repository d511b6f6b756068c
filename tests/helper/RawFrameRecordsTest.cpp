/*
 * Checks the record framing for raw frames. Each record is one type byte, a four-byte
 * little-endian length and then the payload. RecordSplitter rebuilds whole records from a stream
 * fed in pieces of any size. Once a header is refused, the splitter stops taking input for good.
 */
#include "helper/RawFrameRecords.h"

#include <gtest/gtest.h>

namespace kestrel::rawframes {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RawFrameRecords, a_record_is_type_then_little_endian_length_then_payload) {
    const Bytes payload{0xAA, 0xBB, 0xCC};
    EXPECT_EQ(EncodeRecord(RecordType::Send, payload.data(), payload.size()),
              (Bytes{2, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC}));
    // EncodeReply frames a 32-bit value as a type 3 record of length 4, with the value's bytes low
    // first, so 0x01020304 is sent as 4, 3, 2, 1.
    EXPECT_EQ(EncodeReply(0x01020304), (Bytes{3, 4, 0, 0, 0, 4, 3, 2, 1}));
}

TEST(RawFrameRecords, records_split_out_of_a_stream_that_comes_a_byte_at_a_time) {
    Bytes stream = EncodeRecord(RecordType::Bind, reinterpret_cast<const uint8_t*>("eth0"), 4);
    // A payload of exactly MaxRecordPayload bytes checks that the bound itself is accepted, not
    // only shorter payloads.
    const Bytes frame(MaxRecordPayload, 0x5A);
    const Bytes second = EncodeRecord(RecordType::Send, frame.data(), frame.size());
    stream.insert(stream.end(), second.begin(), second.end());

    RecordSplitter splitter;
    std::vector<Record> records;
    for (const uint8_t byte : stream) {
        // Appending one byte at a time and calling Next after each byte checks two things: a
        // header or payload split at any point is held until it is whole, and no record comes out
        // early.
        ASSERT_EQ(splitter.Append(&byte, 1), 1u);
        Record record;
        if (splitter.Next(record) == RecordSplitter::Outcome::Record) records.push_back(record);
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].type, RecordType::Bind);
    EXPECT_EQ(records[0].payload, (Bytes{'e', 't', 'h', '0'}));
    EXPECT_EQ(records[1].type, RecordType::Send);
    EXPECT_EQ(records[1].payload, frame);
    // After the last byte nothing is left buffered, so the two records were consumed exactly, with
    // no stray header bytes left over.
    EXPECT_FALSE(splitter.HoldsPartialRecord());
}

TEST(RawFrameRecords, an_unknown_type_or_an_overlong_length_ends_the_stream) {
    const Bytes cases[] = {
        {9, 0, 0, 0, 0},                   // no such record
        {0, 0, 0, 0, 0},                   // no such record
        {2, 0x01, 0x08, 0, 0},             // 2049 bytes: over the bound
        {2, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, // a length that would wrap
    };
    for (const Bytes& bytes : cases) {
        // Each case gets a fresh splitter, since a malformed record leaves its splitter reading
        // nothing more.
        RecordSplitter splitter;
        splitter.Append(bytes.data(), bytes.size());
        Record record;
        EXPECT_EQ(splitter.Next(record), RecordSplitter::Outcome::Malformed);
        EXPECT_EQ(splitter.FreeSpace(), 0u) << "nothing more is read after a malformed record";
    }
}

} // namespace
} // namespace kestrel::rawframes
