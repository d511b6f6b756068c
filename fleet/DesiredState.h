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
};

// One station's settings: an object that may hold "type" (infrastructure,
// ad-hoc, ap), "essid" (what the window's ESSID field takes), "channel" (a
// whole number from 1 to 14) and "access": {"mode": include|exclude,
// "list": [addresses]}. False, with why naming the station and the key, for
// anything else.
bool ReadDesiredSettings(const std::string& name, const nlohmann::json& settings, Desired& into,
                         std::string& why);

// One station's settings as ReadDesiredSettings takes them back.
nlohmann::json DesiredSettingsJson(const Desired& desired);

// The network type for a type word (infrastructure, ad-hoc, ap), or -1.
int NetworkTypeOfWord(const std::string& word);

// The apply file: an object keyed by station address, each station once.
bool ReadDesiredFile(const std::string& file, std::vector<Desired>& stations, std::string& why);
// The same from a stream; file names it in the reasons.
bool ReadDesiredState(std::istream& in, const std::string& file, std::vector<Desired>& stations,
                      std::string& why);

} // namespace kestrel::fleet
