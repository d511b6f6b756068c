// What the information dialog does with one station, free of any window: the
// channel plan of each domain, the version text shown, the access-control
// status, the configuration change, the re-reads after an upgrade and the
// rebuilt list row. A second front end runs the same exchanges.
#pragma once

#include "platform/StationList.h"
#include "station/StationRecords.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

inline constexpr int FirstChannel = 1;
inline constexpr int LastChannel = 14;

// "CH 1, 2412MHz" .. "CH14, 2484MHz"; empty outside 1 to 14.
std::string ChannelName(int32_t channel);
// The channels a domain allows, ascending (a contiguous run); empty for an
// unknown domain.
std::vector<int32_t> ChannelPlan(int32_t domain);
// The position of channel in its domain's list, or -1 when it is not there.
int ChannelPosition(int32_t domain, int32_t channel);
// The channel at a position of the domain's list, or -1 outside the list.
int32_t ChannelAtPosition(int32_t domain, int position);

// The firmware version as shown: "2.1" gives "2.0.0", "0.0" gives "0.0.0";
// any other text the first byte, then the third byte's high and low four bits.
std::string FormatVersionText(const FirmwareInfo& info);

// The radio item for a network type: none (-1) for an unknown type, the last
// item ("Access Point") for the types beyond it.
int NetworkTypeItem(int32_t networkType);

// Which of the dialog's station buttons a password allows: all three with a
// password; "Upgrade" also without one when the version text is "0.0".
struct StationButtons {
    bool accessEdit = false;
    bool update = false;
    bool doUpgrade = false;
};
StationButtons EnabledStationButtons(std::string_view password, const FirmwareInfo& info);

// True when the version text is exactly "0.0": such a station is upgraded
// without a password session.
bool UpgradesWithoutSession(const FirmwareInfo& info);

// Asks "ATsn" and "ATsa": "Current Status : <n> computers allowed" (include
// mode) or "... denied" (exclude mode); "No information" when either query
// gets no answer.
std::string QueryAccessStatus();

// Sends "AT#999=0" and takes one reply of up to 200 bytes; no message, the
// reply is not looked at.
void CloseSessionSilently();

// What the user chose for "Modify".
struct ConfigChange {
    int32_t networkType = NetworkTypeUnknown; // the selected item, -1 for none
    std::string essid;                        // single-byte text as typed
    int channelPosition = -1;                 // in the domain's list, -1 for none
};

// Why an ESSID (single-byte text) cannot be sent as it is: over 19
// characters, a double quote, a carriage return or a line feed; empty when it
// can.
std::string EssidRefusal(std::string_view essid);

// Refuses (with a message titled "Configuration") an ESSID that does not fit
// its 19 characters or holds a double quote or a line end, and a change
// without a channel from the list; true when the change can be sent.
bool ConfigChangeIsSendable(const ConfigChange& change, int32_t domain);

// "Modify": checks the change, refuses (titled "Configuration") when the
// current read left a query unanswered, opens the session, writes type, ESSID and
// channel, stores them and waits for the restart. On success the current
// row of the list shows the new values (current holds the rest of the row)
// and "Configure has been modify" is shown; a failed write shows "Configure
// modifies Fail". The current records keep their contents. True on success.
bool ModifyStationConfig(const ConfigChange& change, const StationConfig& current,
                         const FirmwareInfo& info, StationListSink& list);

// Opens the session that an upgrade needs (none for version "0.0"); false
// when the station refused it (OpenSession has said why).
bool OpenUpgradeSession(const FirmwareInfo& info);

// After an upgrade: drops what the station sent meanwhile (both serial
// queues, or every waiting frame), then clears and queries the firmware
// information and the configuration again, keeping the station address.
// The queries' results are not checked: a failed read leaves zeros.
void RereadStationAfterUpgrade(FirmwareInfo& info, StationConfig& config);

// The list row of the current station: the address as "%02X " groups, the
// link, the type name ("   " for unknown), channel, manufacturer, ESSID and
// domain.
StationRow MakeRefreshedStationRow(const StationConfig& config, const FirmwareInfo& info,
                                   bool serial);
// Rebuilds the current station's row of the list (nothing when the current
// station has no row).
void RefreshStationRow(StationListSink& list, const StationConfig& config,
                       const FirmwareInfo& info);

} // namespace kestrel
