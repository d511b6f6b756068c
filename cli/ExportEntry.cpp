/*
 * Turns what one station answered over its open link into the entry export writes for it.
 * ReadStationAnswers asks in a fixed order: the configuration, then the access mode, then the
 * access list, and stops at the first step that did not come back whole. It takes the firmware
 * version from the identity in the station table. ExportEntryOf either names the unanswered
 * queries and builds no state, or builds the state through the Add helpers. Each helper writes its
 * field only when apply could send the value back, and otherwise records a LeftOutField with the
 * reason.
 */
#include "cli/ExportEntry.h"

#include "cli/Scan.h"
#include "fleet/FirmwareVersion.h"
#include "station/ConfigRead.h"
#include "station/Information.h"
#include "station/Latin1Utf8.h"
#include "station/Protocol.h"

namespace kestrel::cli {

using nlohmann::json;

namespace {

// apply reads an entry as an address and compares it as 12 upper-case hex
// digits: any other text would be deleted and added again, or refused.
bool IsAddressAsApplyWritesIt(const std::string& entry) {
    const auto address = ParseMacAddress(entry);
    // Parsing alone is not enough: the text must come back unchanged through AccessEntryText, so
    // any other spelling of a valid address counts as no address here.
    return address && AccessEntryText(*address) == entry;
}

void AddType(const StationConfig& config, ExportedEntry& entry) {
    // A null word means apply has no word for this type; the field is named as left out, with
    // "unknown" when NetworkTypeName gives "".
    if (const char* word = TypeWordOf(config.networkType)) {
        entry.state["type"] = word;
        return;
    }
    const std::string name = NetworkTypeName(config.networkType);
    entry.leftOut.push_back(
        {"type", "apply cannot set the type " + (name.empty() ? std::string("unknown") : name)});
}

void AddEssid(const StationConfig& config, ExportedEntry& entry) {
    const std::string essid = TextOf(config.essid);
    // The check runs on the station's Latin-1 text; only a value that passes is converted to UTF-8
    // for the entry.
    if (const std::string why = EssidRefusal(essid); !why.empty()) {
        entry.leftOut.push_back({"essid", "apply cannot send it back: " + why});
        return;
    }
    entry.state["essid"] = Utf8FromLatin1(essid);
}

void AddChannel(const StationConfig& config, ExportedEntry& entry) {
    // Any channel outside FirstChannel..LastChannel is left out, and the reason carries the number
    // the station reported.
    if (config.channel < FirstChannel || config.channel > LastChannel) {
        entry.leftOut.push_back({"channel", "the station reports channel " +
                                                std::to_string(config.channel) +
                                                ", which apply cannot set"});
        return;
    }
    entry.state["channel"] = config.channel;
}

void AddAccess(const StationAnswers& answers, ExportedEntry& entry) {
    // The mode is always written, and any mode other than Include is written as "exclude".
    json access = {{"mode", answers.accessMode == AccessMode::Include ? "include" : "exclude"}};
    // An over-long list is left out as a whole rather than cut to the slots, so the entry keeps
    // only "mode".
    if (answers.accessListLonger) {
        entry.leftOut.push_back({"access.list", "the station holds more than " +
                                                    std::to_string(AccessTableSlots) +
                                                    " addresses, more than apply can manage"});
    } else {
        json list = json::array();
        for (const std::string& text : answers.accessEntries) {
            if (!IsAddressAsApplyWritesIt(text)) {
                entry.leftOut.push_back(
                    {"access.list",
                     "the entry " + json(Utf8FromLatin1(text)).dump() + " is no station address"});
                // One entry that is not an address drops the whole list, not just that entry. Only
                // the first bad entry is named, because the loop stops there.
                list = nullptr;
                break;
            }
            list.push_back(text);
        }
        if (!list.is_null()) access["list"] = list;
    }
    entry.state["access"] = access;
}

void AddFirmwareVersion(const StationAnswers& answers, ExportedEntry& entry) {
    // An unknown version adds no key and names nothing.
    if (answers.firmwareVersion.empty()) return;
    if (!fleet::IsVersionText(answers.firmwareVersion)) {
        entry.leftOut.push_back(
            {"firmware_version", "apply cannot ask for the version " + answers.firmwareVersion});
        return;
    }
    entry.state["firmware_version"] = answers.firmwareVersion;
}

} // namespace

std::string FirmwareVersionOf(const StationIdentity& identity) {
    FirmwareInfo info{};
    // info starts zeroed and is filled only from the identity; nothing is asked of the station for
    // the version.
    FillFirmwareInfo(info, identity);
    return FormatVersionText(info);
}

StationAnswers ReadStationAnswers() {
    StationAnswers answers;
    // The serial station reads row 0, and any other value is used as the row itself. A row outside
    // the table leaves the version "".
    const int32_t row =
        StationTable.CurrentStation == SerialStation ? 0 : StationTable.CurrentStation;
    if (row >= 0 && row < StationTableRows)
        answers.firmwareVersion =
            FirmwareVersionOf(StationTable.identities[static_cast<size_t>(row)]);
    ReadStationConfig(answers.config);
    // Returning here leaves both access flags false, so ExportEntryOf names the access queries
    // too.
    if (!ConfigReadIsWhole(answers.config)) return answers;
    answers.accessModeAnswered = QueryAccessMode(answers.accessMode);
    if (!answers.accessModeAnswered) return answers;
    // The list counts as answered only when the read succeeded and came whole. The entries copied
    // are the table's count, which can be fewer than the reported count.
    answers.accessListAnswered = ReadAccessList(AccessTable) && AccessListCameWhole(AccessTable);
    answers.accessListLonger = AccessTable.reported > AccessTableSlots;
    for (int i = 0; i < AccessTable.count; ++i)
        answers.accessEntries.push_back(AccessTable.Entry(i));
    return answers;
}

ExportedEntry ExportEntryOf(const StationAnswers& answers) {
    ExportedEntry entry;
    // The access queries are asked only after a whole configuration read.
    entry.unanswered = UnansweredConfigQueries(answers.config);
    if (!entry.unanswered.empty()) return entry;
    // When the mode went unanswered the list was never asked, so both are named.
    if (!answers.accessModeAnswered) entry.unanswered.emplace_back("access mode");
    if (!answers.accessModeAnswered || !answers.accessListAnswered)
        entry.unanswered.emplace_back("access list");
    if (!entry.unanswered.empty()) return entry;
    // Only a fully answered read reaches here, so an entry with unanswered queries keeps a null
    // state.
    entry.state = json::object();
    AddType(answers.config, entry);
    AddEssid(answers.config, entry);
    AddChannel(answers.config, entry);
    AddAccess(answers, entry);
    AddFirmwareVersion(answers, entry);
    return entry;
}

} // namespace kestrel::cli
