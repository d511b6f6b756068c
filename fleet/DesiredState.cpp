/*
 * Reads the apply file's JSON into one Desired record per station and checks every value before
 * anything is sent, stopping at the first problem with a reason that names the file, the station
 * and the key. ReadDesiredState parses with KeyRecorder attached, so it can refuse any key written
 * twice and keep the stations in file order. It then reads "firmware" and "models", and then reads
 * each station address through ReadDesiredSettings, giving each station a copy of the model table.
 * ReadDesiredFile opens the file and passes its folder on for relative image paths.
 * DesiredSettingsJson writes one station back in the form ReadDesiredSettings accepts.
 */
#include "fleet/DesiredState.h"

#include "fleet/FirmwareVersion.h"

#include "station/AddressText.h"
#include "station/Information.h"
#include "station/Latin1Utf8.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <set>

namespace kestrel::fleet {

using nlohmann::json;

namespace {

// The keys a station's object may hold, in the order Listed prints them in a refusal.
constexpr std::array<const char*, 5> SettingKeys = {"type", "essid", "channel", "access",
                                                    "firmware_version"};
// The keys beside the stations' addresses.
constexpr const char* FirmwareKey = "firmware";
constexpr const char* ModelsKey = "models";
constexpr std::array<const char*, 1> ModelKeys = {"firmware_version"};
constexpr std::array<const char*, 2> AccessKeys = {"mode", "list"};

// Compares by text, not by pointer, so any std::string equal to a listed key matches.
template <size_t N> bool IsOneOf(const std::string& key, const std::array<const char*, N>& known) {
    return std::any_of(known.begin(), known.end(), [&](const char* k) { return key == k; });
}

// Joins the keys with commas, so {"mode", "list"} gives "mode, list".
template <size_t N> std::string Listed(const std::array<const char*, N>& known) {
    std::string text;
    for (const char* key : known)
        text += (text.empty() ? "" : ", ") + std::string(key);
    return text;
}

// Refusal texts read "<station>: <key>: <reason>".
bool Refuse(std::string& why, const std::string& station, const std::string& key,
            const std::string& reason) {
    // Always returns false, so a caller can refuse and return in one statement.
    why = station + ": " + key + ": " + reason;
    return false;
}

// Stops at the first unknown key. The prefix puts the parent key into the name, so "foo" inside
// "access" is refused as "<station>: access.foo: unknown key (known: mode, list)".
template <size_t N>
bool OnlyKnownKeys(const json& object, const std::array<const char*, N>& known,
                   const std::string& station, const std::string& prefix, std::string& why) {
    for (const auto& [key, value] : object.items())
        if (!IsOneOf(key, known))
            return Refuse(why, station, prefix + key, "unknown key (known: " + Listed(known) + ")");
    return true;
}

// A channel is a whole number in the range of every domain's plan; the
// station's own domain is checked once it has been read. The range is tested
// before any conversion, so that no value is cut or wrapped into range.
std::optional<int32_t> ChannelOf(const json& value) {
    // nlohmann counts unsigned numbers as integers too, so this branch takes only the signed ones.
    // A large unsigned value read as int64_t would wrap, so it gets its own branch.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto number = value.get<int64_t>();
        if (number >= FirstChannel && number <= LastChannel) return static_cast<int32_t>(number);
    } else if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number >= FirstChannel && number <= LastChannel) return static_cast<int32_t>(number);
    } else if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::floor(number) == number && number >= FirstChannel &&
            number <= LastChannel)
            return static_cast<int32_t>(number);
    }
    // Strings, booleans, null, arrays and objects never give a channel.
    return std::nullopt;
}

// The ESSID as the station gets it, or the reason the window would refuse it.
std::optional<std::string> EssidOf(const json& value, std::string& reason) {
    if (!value.is_string()) {
        reason = "the ESSID is a text, not " + value.dump();
        return std::nullopt;
    }
    // Each character must fit one Latin-1 byte. For example, é (U+00E9) becomes the byte 0xE9,
    // while a character above 0xFF is refused.
    const auto characters = DecodeUtf8(value.get<std::string>());
    if (!characters) {
        reason = "the ESSID is not UTF-8 text";
        return std::nullopt;
    }
    std::string latin1;
    for (const char32_t c : *characters) {
        if (c > 0xFF) {
            reason = "the ESSID holds a character beyond Latin-1, which a station cannot take";
            return std::nullopt;
        }
        // The station's text ends at a zero byte: the rest would be lost.
        if (c == 0) {
            reason = "the ESSID must not contain a NUL character";
            return std::nullopt;
        }
        latin1.push_back(static_cast<char>(c));
    }
    // EssidRefusal returns an empty text for an ESSID it accepts. Any other text is the reason for
    // refusing it.
    reason = EssidRefusal(latin1);
    if (!reason.empty()) return std::nullopt;
    return latin1;
}

// Sets only the parts that are given, so a missing "mode" leaves into.mode as it was. Unknown keys
// are refused before any value is read.
bool ReadAccess(const std::string& name, const json& access, DesiredAccess& into,
                std::string& why) {
    if (!access.is_object())
        return Refuse(why, name, "access", "an object with mode and list, not " + access.dump());
    if (!OnlyKnownKeys(access, AccessKeys, name, "access.", why)) return false;
    if (access.contains("mode")) {
        const json& mode = access["mode"];
        // A JSON value compared with a string literal is unequal unless it is that exact string,
        // so a number or null mode is refused here.
        if (mode != "include" && mode != "exclude")
            return Refuse(why, name, "access.mode", "include or exclude, not " + mode.dump());
        into.mode = mode == "include" ? AccessMode::Include : AccessMode::Exclude;
    }
    if (access.contains("list")) {
        const json& list = access["list"];
        // null is no list: taken as empty it would delete every entry.
        if (!list.is_array())
            return Refuse(why, name, "access.list",
                          "a list of station addresses, not " + list.dump());
        // Builds the list apart from into, so into.entries changes only when every entry is an
        // address. An empty array is accepted, and against a current list it means deleting every
        // entry.
        std::vector<std::string> entries;
        for (const json& entry : list) {
            const auto address =
                entry.is_string() ? ParseMacAddress(entry.get<std::string>()) : std::nullopt;
            if (!address)
                return Refuse(why, name, "access.list", entry.dump() + " is no station address");
            // Every entry is written again from its parsed address, so two notations of one
            // address give the same text.
            entries.push_back(AccessEntryText(*address));
        }
        into.entries = entries;
    }
    return true;
}

// Every key of every object in the order written, duplicates included: the
// parser keeps only the last of a key written twice.
class KeyRecorder {
  public:
    // The parser calls this for every event, and returning true keeps every value. objects_ is a
    // stack holding one key set per open object. Keys at depth 1 belong to the top-level object.
    bool operator()(int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) objects_.emplace_back();
        if (event == json::parse_event_t::object_end && !objects_.empty()) objects_.pop_back();
        if (event != json::parse_event_t::key) return true;
        const std::string key = parsed.get<std::string>();
        if (depth == 1) {
            // Station keys are kept in the order written; a std::map-backed json object would give
            // them sorted instead. station_ names the station, so a duplicate nested key can be
            // reported with it.
            if (key != FirmwareKey && key != ModelsKey) stations_.push_back(key);
            station_ = key;
        }
        // Only the first duplicate is kept. {"a": {"channel": 1, "channel": 6}} gives "a:
        // channel", and a duplicate inside "access" is also reported as "a: <key>", without the
        // "access." part.
        if (!objects_.empty() && !objects_.back().insert(key).second && twice_.empty())
            twice_ = depth == 1 ? key : station_ + ": " + key;
        return true;
    }
    const std::vector<std::string>& Stations() const { return stations_; }
    // "<station>" or "<station>: <key>" of the first key written twice.
    const std::string& Twice() const { return twice_; }

  private:
    std::vector<std::set<std::string>> objects_;
    std::vector<std::string> stations_;
    std::string station_;
    std::string twice_;
};

} // namespace

// Checks type, essid, channel, firmware_version and then access, stopping at the first refusal.
// Fields set before a refusal stay in into. The name is set first, so into is named even after a
// refusal.
bool ReadDesiredSettings(const std::string& name, const json& settings, Desired& into,
                         std::string& why) {
    into.name = name;
    if (!settings.is_object()) {
        why = name + ": the settings are an object with " + Listed(SettingKeys) + ", not " +
              settings.dump();
        return false;
    }
    if (!OnlyKnownKeys(settings, SettingKeys, name, "", why)) return false;
    if (settings.contains("type")) {
        const json& type = settings["type"];
        // A type that is not a string maps to -1 as well, so a number, null or unknown word gets
        // the same refusal.
        const int word = type.is_string() ? NetworkTypeOfWord(type.get<std::string>()) : -1;
        if (word < 0)
            return Refuse(why, name, "type", "infrastructure, ad-hoc or ap, not " + type.dump());
        into.type = word;
    }
    if (settings.contains("essid")) {
        std::string reason;
        into.essid = EssidOf(settings["essid"], reason);
        if (!into.essid) return Refuse(why, name, "essid", reason);
    }
    if (settings.contains("channel")) {
        into.channel = ChannelOf(settings["channel"]);
        if (!into.channel)
            return Refuse(why, name, "channel",
                          settings["channel"].dump() + " is not a whole channel number from " +
                              std::to_string(FirstChannel) + " to " + std::to_string(LastChannel));
    }
    if (settings.contains("firmware_version")) {
        const json& version = settings["firmware_version"];
        // The number 2.3 dumps to the text "2.3", which looks like a version. The is_string test
        // therefore comes first: the refusal shows the value, but a number is never taken.
        const std::string text = version.is_string() ? version.get<std::string>() : version.dump();
        if (!version.is_string() || !IsVersionText(text))
            return Refuse(why, name, "firmware_version", VersionRefusal(text));
        into.firmwareVersion = text;
    }
    // Access comes last, so its result is the function's result.
    if (settings.contains("access")) return ReadAccess(name, settings["access"], into.access, why);
    return true;
}

// Writes only the fields that are set. Name, address and modelFirmware are not written. The type
// is turned back into a word by trying each word; a value that matches no word is left out. The
// ESSID's Latin-1 bytes are converted back to the UTF-8 that EssidOf decodes.
nlohmann::json DesiredSettingsJson(const Desired& desired) {
    json settings = json::object();
    if (desired.type) {
        for (const char* word : {"infrastructure", "ad-hoc", "ap"})
            if (NetworkTypeOfWord(word) == *desired.type) settings["type"] = word;
    }
    if (desired.essid) settings["essid"] = Utf8FromLatin1(*desired.essid);
    if (desired.channel) settings["channel"] = *desired.channel;
    if (desired.access.mode || desired.access.entries) {
        json access = json::object();
        if (desired.access.mode)
            access["mode"] = *desired.access.mode == AccessMode::Include ? "include" : "exclude";
        if (desired.access.entries) access["list"] = *desired.access.entries;
        settings["access"] = access;
    }
    if (desired.firmwareVersion) settings["firmware_version"] = *desired.firmwareVersion;
    return settings;
}

// The inverse of the word loop in DesiredSettingsJson. Any other word, including a different case,
// gives -1.
int NetworkTypeOfWord(const std::string& word) {
    if (word == "infrastructure") return NetworkTypeInfrastructure;
    if (word == "ad-hoc") return NetworkTypeAdHoc;
    if (word == "ap") return NetworkTypeAccessPoint;
    return -1;
}

// The station's own version wins. Otherwise the first model entry whose text equals model exactly
// applies.
std::optional<std::string> WantedFirmware(const Desired& desired, const std::string& model) {
    if (desired.firmwareVersion) return desired.firmwareVersion;
    for (const auto& [named, version] : desired.modelFirmware)
        if (named == model) return version;
    return std::nullopt;
}

// Matches versions by value, so asking for "2.3" finds an image listed as "2.3.0". The first match
// is returned.
const FirmwareImage* ImageForVersion(const FirmwareImages& images, const std::string& version) {
    for (const FirmwareImage& image : images)
        if (VersionsMatch(image.version, version)) return &image;
    return nullptr;
}

// The folder keeps its slash: "fleet/apply.json" gives "fleet/", and "apply.json" alone gives
// "./".
bool ReadDesiredFile(const std::string& file, std::vector<Desired>& stations, std::string& why,
                     FirmwareImages* images) {
    std::ifstream in(file);
    if (!in) {
        why = "cannot read " + file;
        return false;
    }
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : file.substr(0, slash + 1);
    return ReadDesiredState(in, file, stations, why, images, folder.empty() ? "./" : folder);
}

namespace {

// "firmware": {version: image}, each version once (by its value: "2.3" and
// "2.3.0" are one).
bool ReadFirmwareImages(const std::string& file, const json& firmware, const std::string& folder,
                        FirmwareImages& into, std::string& why) {
    if (!firmware.is_object()) {
        why = file + ": firmware: an object of version: image file, not " + firmware.dump();
        return false;
    }
    // The same version text written twice is already refused by KeyRecorder. The ImageForVersion
    // test below catches two texts with one value.
    for (const auto& [version, image] : firmware.items()) {
        if (!IsVersionText(version)) {
            why = file + ": firmware: " + VersionRefusal(version);
            return false;
        }
        if (!image.is_string() || image.get<std::string>().empty()) {
            why = file + ": firmware: " + version + ": the path of an image file, not " +
                  image.dump();
            return false;
        }
        if (ImageForVersion(into, version)) {
            why = file + ": firmware: " + version + ": given twice";
            return false;
        }
        const std::string path = image.get<std::string>();
        // An empty path was refused above, so front() has a character. A path that starts with '/'
        // is kept as it is; any other path is joined to the folder, so "img.bin" in "fleet/"
        // becomes "fleet/img.bin".
        into.push_back({version, path.front() == '/' ? path : folder + path});
    }
    return true;
}

// "models": {model: {"firmware_version": version}}.
bool ReadModelFirmware(const std::string& file, const json& models,
                       std::vector<std::pair<std::string, std::string>>& into, std::string& why) {
    if (!models.is_object()) {
        why = file + ": models: an object keyed by model, not " + models.dump();
        return false;
    }
    for (const auto& [model, settings] : models.items()) {
        const std::string name = "models: " + model;
        if (!settings.is_object()) {
            why = file + ": " + name + ": an object with firmware_version, not " + settings.dump();
            return false;
        }
        // OnlyKnownKeys names the model, not the file, so the file is put in front of its reason.
        if (!OnlyKnownKeys(settings, ModelKeys, name, "", why)) {
            why = file + ": " + why;
            return false;
        }
        // A model whose object has no firmware_version is accepted and adds no entry.
        if (!settings.contains("firmware_version")) continue;
        const json& version = settings["firmware_version"];
        const std::string text = version.is_string() ? version.get<std::string>() : version.dump();
        if (!version.is_string() || !IsVersionText(text)) {
            why = file + ": " + name + ": firmware_version: " + VersionRefusal(text);
            return false;
        }
        into.emplace_back(model, text);
    }
    return true;
}

} // namespace

bool ReadDesiredState(std::istream& in, const std::string& file, std::vector<Desired>& stations,
                      std::string& why, FirmwareImages* images, const std::string& folder) {
    KeyRecorder keys;
    json document;
    try {
        // The parser takes its callback by value. std::ref makes it fill this recorder rather than
        // a copy, so keys can be read after the parse.
        document = json::parse(in, std::ref(keys));
    } catch (const json::exception& error) {
        why = file + ": " + error.what();
        return false;
    }
    if (!document.is_object()) {
        why = file + ": the desired state is an object keyed by station address";
        return false;
    }
    // The parser keeps only the last value of a repeated key. Refusing duplicates here keeps an
    // earlier value from being dropped without notice.
    if (!keys.Twice().empty()) {
        why = file + ": " + keys.Twice() + ": given twice";
        return false;
    }
    // Both tables are read before any station, so each station gets the complete model table.
    FirmwareImages firmware;
    if (document.contains(FirmwareKey) &&
        !ReadFirmwareImages(file, document[FirmwareKey], folder, firmware, why))
        return false;
    std::vector<std::pair<std::string, std::string>> modelFirmware;
    if (document.contains(ModelsKey) &&
        !ReadModelFirmware(file, document[ModelsKey], modelFirmware, why))
        return false;
    // Walks the recorded keys rather than document.items(), so stations come out in file order.
    // "firmware" and "models" were left out by the recorder.
    for (const std::string& key : keys.Stations()) {
        Desired station;
        const auto address = ParseMacAddress(key);
        if (!address) {
            why = file + ": " + key + ": is no station address";
            return false;
        }
        // Two notations of one address would apply it twice.
        const auto same = std::find_if(stations.begin(), stations.end(),
                                       [&](const Desired& d) { return d.address == *address; });
        if (same != stations.end()) {
            why = file + ": " + key + ": names the same station as " + same->name;
            return false;
        }
        station.address = *address;
        if (!ReadDesiredSettings(key, document[key], station, why)) {
            why = file + ": " + why;
            return false;
        }
        station.modelFirmware = modelFirmware;
        stations.push_back(station);
    }
    // images is written only once every station has been read.
    if (images) *images = std::move(firmware);
    return true;
}

} // namespace kestrel::fleet
