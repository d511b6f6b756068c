/*
 * Turns what a write left on a station into the JSON fields of a station's entry, dropping any
 * value that could not be written back as it stands. TypeWordOf maps the network type and
 * WrittenConfigFields uses it beside its ESSID and channel checks. WrittenAccessFields always
 * gives the mode, and adds the list only when every entry reads back as the same address text.
 */
#include "station/WrittenFields.h"

#include "station/AddressText.h"
#include "station/Information.h"
#include "station/Latin1Utf8.h"
#include "station/Protocol.h"

namespace kestrel {

using nlohmann::json;

// The nullptr for an unknown type is what lets WrittenConfigFields leave "type" out instead of
// writing a null or an empty word.
const char* TypeWordOf(int32_t networkType) {
    switch (networkType) {
    case NetworkTypeInfrastructure:
        return "infrastructure";
    case NetworkTypeAdHoc:
        return "ad-hoc";
    case NetworkTypeAccessPoint:
        return "ap";
    default:
        return nullptr;
    }
}

json WrittenConfigFields(const StationConfig& written) {
    json fields = json::object();
    if (const char* word = TypeWordOf(written.networkType)) fields["type"] = word;
    const std::string essid = TextOf(written.essid);
    // The ESSID is kept only when EssidRefusal finds nothing against it, and its Latin-1 bytes are
    // turned into UTF-8 so the JSON text stays valid.
    if (EssidRefusal(essid).empty()) fields["essid"] = Utf8FromLatin1(essid);
    if (written.channel >= FirstChannel && written.channel <= LastChannel)
        fields["channel"] = written.channel;
    return fields;
}

json WrittenAccessFields(AccessMode mode, const TAccessTable& table) {
    json access = {{"mode", mode == AccessMode::Include ? "include" : "exclude"}};
    // A station that reported more entries than the table has slots holds a longer list than was
    // read, so only the mode is given.
    if (table.reported <= AccessTableSlots) {
        json list = json::array();
        for (int i = 0; i < table.count; ++i) {
            const std::string entry = table.Entry(i);
            const auto address = ParseMacAddress(entry);
            // One bad entry drops the whole list rather than that entry alone, so a written list
            // is either whole or absent.
            if (!address || AccessEntryText(*address) != entry) return {{"access", access}};
            list.push_back(entry);
        }
        access["list"] = list;
    }
    return {{"access", access}};
}

} // namespace kestrel
