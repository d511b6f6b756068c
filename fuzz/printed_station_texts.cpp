// Every document and line kestrelctl prints of a station (scan, show, acl
// list, and the message and result lines): whatever bytes the station's
// texts carry, each JSON document is made without throwing, reads back with
// the station's texts as their characters, and no output holds a byte that
// is no UTF-8 or a control character (C0 but the line end, DEL, C1).
//
// Input: the bytes fill, in turn, the identity reply, the configuration's
// texts, the firmware texts, the list row's cells, the access status and the
// access list's entries; what the input lacks stays zero.
#include "cli/PrintedText.h"
#include "cli/StationOutput.h"
#include "station/Latin1Utf8.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using namespace kestrel;
using namespace kestrel::cli;
using nlohmann::json;

class Bytes {
  public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    void Fill(void* field, size_t width) {
        const size_t n = std::min(width, size_ - at_);
        std::memcpy(field, data_ + at_, n);
        at_ += n;
    }
    bool Empty() const { return at_ >= size_; }
    // A text of up to 255 bytes, its length first.
    std::string Text() {
        if (at_ >= size_) return {};
        const size_t wanted = data_[at_++];
        const size_t n = std::min(wanted, size_ - at_);
        std::string text(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return text;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Safe on a terminal: UTF-8 throughout, no control character but the line end.
void CheckShowable(const std::string& text, bool lineEnds) {
    const auto characters = DecodeUtf8(text);
    if (!characters) __builtin_trap();
    for (const char32_t c : *characters) {
        if (c == '\n' && lineEnds) continue;
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) __builtin_trap();
    }
}

json Printed(const json& document) {
    const std::string text = JsonDocument(document);
    CheckShowable(text, true);
    return json::parse(text); // throws, and so fails, on a document that is not JSON
}

void CheckText(const json& value, const std::string& latin1) {
    if (value != json(Utf8FromLatin1(latin1))) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes bytes(data, size);
    ScannedRow row;
    bytes.Fill(row.identity.bytes.data(), row.identity.bytes.size());
    ShownStation shown;
    bytes.Fill(shown.config.addressText, sizeof shown.config.addressText);
    bytes.Fill(shown.config.essid, sizeof shown.config.essid);
    bytes.Fill(&shown.info, sizeof shown.info);
    for (std::string& cell : row.columns)
        cell = bytes.Text();
    shown.access = bytes.Text();
    shown.adapter = bytes.Text();
    shown.station = "02-4B-53-00-00-01";
    row.config = shown.config;
    row.adapter = shown.adapter;
    row.linkIndex = 0;
    // As many entries as the rest of the input fills, up to the table's size.
    TAccessTable table;
    while (table.count < AccessTableSlots && !bytes.Empty())
        bytes.Fill(table.entries[static_cast<size_t>(table.count++)].data(), AccessEntryWidth);

    const json scanned = Printed(ScanRowJson(row, 1));
    CheckText(scanned["essid"], TextOf(row.config.essid));
    CheckText(scanned["manufacturer"], row.identity.Manufacturer());
    CheckText(scanned["listed_as"], row.columns[0]);
    const std::string line = ScanTableLine(row.columns);
    CheckShowable(line, false);

    const json show = Printed(ShowJson(shown));
    CheckText(show["product"], TextOf(shown.info.product));
    CheckText(show["mac_id"], TextOf(shown.config.addressText));
    CheckShowable(ShowText(shown), true);

    const AccessMode mode = size % 2 ? AccessMode::Include : AccessMode::Exclude;
    const json listed = Printed(AccessListJson(mode, table));
    for (int i = 0; i < table.count; ++i)
        CheckText(listed["entries"][static_cast<size_t>(i)], table.Entry(i));
    CheckShowable(AccessListText(mode, table), true);
    // A message or result line around a station's text, and any text at all.
    CheckShowable(TerminalTextOfLatin1(row.columns[1]), false);
    CheckShowable(TerminalText(std::string(reinterpret_cast<const char*>(data), size)), false);
    return 0;
}
