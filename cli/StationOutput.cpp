/*
 * Turns a station's read data into what kestrelctl prints: JSON objects for scan rows, `show` and
 * `acl list`, and padded lines for a terminal. Station texts are Latin-1 bytes, so JSON values go
 * through Utf8FromLatin1 and terminal lines through TerminalTextOfLatin1. Each output form thus
 * gets the same bytes in its own encoding. The helpers also give an unknown network type as null
 * in JSON and as "unknown" on the terminal.
 */
#include "cli/StationOutput.h"

#include "cli/PrintedText.h"
#include "station/ConfigRead.h"
#include "station/Information.h"
#include "station/Latin1Utf8.h"
#include "station/Protocol.h"

#include <algorithm>
#include <utility>

namespace kestrel::cli {

using nlohmann::json;

namespace {

// A station's text in a JSON document.
std::string Text(const std::string& latin1) {
    return Utf8FromLatin1(latin1);
}

// A station's text on the terminal.
std::string Plain(const std::string& latin1) {
    return TerminalTextOfLatin1(latin1);
}

// An unknown type becomes JSON null rather than a name, while type_index beside it still carries
// the raw number.
json TypeJson(int32_t type) {
    return type == NetworkTypeUnknown ? json(nullptr) : json(NetworkTypeName(type));
}

std::string TypeName(int32_t type) {
    return type == NetworkTypeUnknown ? std::string("unknown") : NetworkTypeName(type);
}

const char* ModeWord(AccessMode mode) {
    return mode == AccessMode::Include ? "include" : "exclude";
}

} // namespace

// The firmware fields come from FillFirmwareInfo over the row's identity, not from the row's
// config, which supplies only the network fields.
json ScanRowJson(const ScannedRow& row, int number) {
    FirmwareInfo info{};
    FillFirmwareInfo(info, row.identity);
    // Only a link index equal to SerialLink counts as RS232; any other index is Ethernet, and only
    // then is the adapter name given instead of null.
    const bool serial = row.linkIndex == SerialLink;
    return {
        {"row", number},
        {"station", MacText(row.identity.StationAddress())},
        {"listed_as", Text(row.columns[0])},
        {"reply_source", MacText(row.identity.ReplySource())},
        {"link", serial ? "RS232" : "Ethernet"},
        {"adapter", serial ? json(nullptr) : json(row.adapter)},
        {"type", TypeJson(row.config.networkType)},
        {"type_index", row.config.networkType},
        {"channel", row.config.channel},
        {"manufacturer", Text(row.identity.Manufacturer())},
        {"product", Text(row.identity.Product())},
        {"model", Text(row.identity.Model())},
        {"essid", Text(TextOf(row.config.essid))},
        {"domain", DomainName(row.config.domain)},
        // A field of a query left unanswered holds no value of the station's.
        {"unanswered", UnansweredConfigQueries(row.config)},
        {"firmware_version", FormatVersionText(info)},
        {"version_bytes", Text(TextOf(info.version))},
    };
}

StationRow ScanTableCaptions() {
    return {"Station", "Link", "Type", "CH", "Model", "ESSID", "Domain"};
}

std::string ScanTableLine(const StationRow& cells) {
    // Each cell but the last is padded to its column width, or to one more than its own length
    // when longer. A too-wide cell thus keeps one space before the next column: a 22-character
    // model in the 20-wide column becomes 23 characters.
    static const int Widths[StationListColumns] = {19, 9, 15, 4, 20, 20, 6};
    std::string line;
    for (int c = 0; c < StationListColumns; ++c) {
        std::string cell = Plain(cells[static_cast<size_t>(c)]);
        if (c + 1 < StationListColumns)
            cell.resize(std::max<size_t>(cell.size() + 1, static_cast<size_t>(Widths[c])), ' ');
        line += cell;
    }
    // Trailing spaces are cut, so a row whose last cells are empty ends at its last text.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// Beside the raw channel number, the JSON gives the channel's name and the domain's whole channel
// plan.
json ShowJson(const ShownStation& shown) {
    const FirmwareInfo& info = shown.info;
    const StationConfig& config = shown.config;
    return {
        {"station", shown.station},
        {"link", shown.serial ? "RS232" : "Ethernet"},
        {"adapter", shown.serial ? json(nullptr) : json(shown.adapter)},
        {"manufacturer", Text(TextOf(info.manufacturer))},
        {"product", Text(TextOf(info.product))},
        {"model", Text(TextOf(info.model))},
        {"firmware_version", FormatVersionText(info)},
        {"mac_id", Text(TextOf(config.addressText))},
        {"type", TypeJson(config.networkType)},
        {"type_index", config.networkType},
        {"essid", Text(TextOf(config.essid))},
        {"channel", config.channel},
        {"channel_name", ChannelName(config.channel)},
        {"channels", ChannelPlan(config.domain)},
        {"domain", DomainName(config.domain)},
        {"access_status", shown.access},
    };
}

std::string ShowText(const ShownStation& shown) {
    const FirmwareInfo& info = shown.info;
    const StationConfig& config = shown.config;
    // The adapter name is escaped with TerminalText, not the Latin-1 conversion used for the
    // station's own texts.
    const std::string link = shown.serial ? "RS232" : "Ethernet (" + shown.adapter + ")";
    const std::pair<std::string, std::string> lines[] = {
        {"Station:", shown.station},
        {"Link:", TerminalText(link)},
        {"Manufacturer:", Plain(TextOf(info.manufacturer))},
        {"Product:", Plain(TextOf(info.product))},
        {"Model:", Plain(TextOf(info.model))},
        {"Version:", FormatVersionText(info)},
        {"MAC ID:", Plain(TextOf(config.addressText))},
        {"Network type:", TypeName(config.networkType)},
        {"ESSID:", Plain(TextOf(config.essid))},
        {"Channel:", ChannelName(config.channel)},
        {"Domain:", DomainName(config.domain)},
        {"Access:", TerminalText(shown.access)},
    };
    std::string text;
    for (const auto& [caption, value] : lines) {
        std::string line = caption;
        // Captions are padded to 15 characters so the values start in one column; "Network type:"
        // (13 characters) gets two spaces. A caption of 15 or more would be cut to 15.
        line.resize(15, ' ');
        text += line + value + "\n";
    }
    return text;
}

json AccessListJson(AccessMode mode, const TAccessTable& table) {
    json entries = json::array();
    // Entries run from 0 to table.count. A count of zero gives an empty array here, and in the
    // text form only the mode line.
    for (int i = 0; i < table.count; ++i)
        entries.push_back(Text(table.Entry(i)));
    return {{"mode", ModeWord(mode)}, {"entries", entries}};
}

std::string AccessListText(AccessMode mode, const TAccessTable& table) {
    std::string text = std::string("mode ") + ModeWord(mode) + "\n";
    for (int i = 0; i < table.count; ++i)
        text += Plain(table.Entry(i)) + "\n";
    return text;
}

} // namespace kestrel::cli
