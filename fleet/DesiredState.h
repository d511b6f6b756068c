// The settings a user asks of a station, from an apply file or from the
// options of set, checked in full before anything is sent: the same rules
// for both, so that a script or playbook gets the same refusals whichever
// command it runs.
#pragma once

#include "station/AccessControl.h"
#include "station/StationRecords.h"

#include <nlohmann/json.hpp>

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::fleet {

struct DesiredAccess {
    std::optional<AccessMode> mode;
    std::optional<std::vector<std::string>> entries; // the whole list, when given
};

struct Desired {
    std::string name; // as the user wrote it: the file's key or the STATION argument
    MacAddress address{};
    std::optional<int32_t> type;
    std::optional<std::string> essid; // the Latin-1 bytes the station gets
    std::optional<int32_t> channel;
    DesiredAccess access;
    // The firmware version the station should run, as show prints it (or
    // its first parts: "2.3" is 2.3.0).
    std::optional<std::string> firmwareVersion;
    // The file's "models": the version each model should run, for a station
    // that names none of its own (model texts in UTF-8, as scan prints them).
    std::vector<std::pair<std::string, std::string>> modelFirmware;
};

// The firmware version the station of this model should run: its own, else
// its model's; nullopt when the desired state names none.
std::optional<std::string> WantedFirmware(const Desired& desired, const std::string& model);

// The file's "firmware": which image brings which version, each image's path
// made whole against the file's folder.
struct FirmwareImage {
    std::string version;
    std::string image;
};
using FirmwareImages = std::vector<FirmwareImage>;

// The image that brings version; nullptr when the file names none.
const FirmwareImage* ImageForVersion(const FirmwareImages& images, const std::string& version);

// One station's settings: an object that may hold "type" (infrastructure,
// ad-hoc, ap), "essid" (what the window's ESSID field takes), "channel" (a
// whole number from 1 to 14), "access": {"mode": include|exclude,
// "list": [addresses]} and "firmware_version" (a version text). False, with why naming the station
// and the key, for anything else.
bool ReadDesiredSettings(const std::string& name, const nlohmann::json& settings, Desired& into,
                         std::string& why);

// One station's settings as ReadDesiredSettings takes them back.
nlohmann::json DesiredSettingsJson(const Desired& desired);

// The network type for a type word (infrastructure, ad-hoc, ap), or -1.
int NetworkTypeOfWord(const std::string& word);

// The apply file: an object keyed by station address, each station once;
// beside the stations, "firmware": {version: image file, relative to the
// file's folder} and "models": {model: {"firmware_version": version}}.
// images, when given, gets the file's "firmware".
bool ReadDesiredFile(const std::string& file, std::vector<Desired>& stations, std::string& why,
                     FirmwareImages* images = nullptr);
// The same from a stream; file names it in the reasons, folder is where a
// relative image path starts.
bool ReadDesiredState(std::istream& in, const std::string& file, std::vector<Desired>& stations,
                      std::string& why, FirmwareImages* images = nullptr,
                      const std::string& folder = "");

} // namespace kestrel::fleet
