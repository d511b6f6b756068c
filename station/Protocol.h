// What the PC and a station say to each other above the link layer: the AT
// command set for identity, configuration and the password session, and the
// operations that exchange the frames and fill the station records. All
// operations address StationTable.CurrentStation, except DiscoverStations,
// which asks every station on the adapter the PacketChannel is bound to.
#pragma once

#include "station/StationRecords.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// The password that OpenSession sends (at most 10 characters); set by the
// information dialog.
extern std::string SessionPassword;

// Stores up to capacity new stations (by station address) that answer a
// broadcast identity request, two rounds of 15 receives; returns the count.
// A capacity of 0 or less stores nothing.
int DiscoverStations(StationIdentity* slots, int capacity);

// Every station that answers the same broadcast, without a capacity: the
// rounds of DiscoverStations, then on while new stations keep answering,
// until none has for as long as a round's receives last (3 s). found gets
// them in answer order, at most most of them. Answers lost on the way in
// (no room for a burst) are asked for again, a few times at most; returns
// how many the last time lost, 0 when none was lost.
uint32_t DiscoverEveryStation(std::vector<StationIdentity>& found, size_t most);

// Asks the current station for its identity; true when it answered.
bool QueryStationIdentity(StationIdentity& identity);
// Asks every address on the bound adapter for its identity at once, in
// rounds that repeat the request to the silent ones; answered is called once
// for each address a station answered from. The addresses that stay silent
// cost the same few rounds however many they are.
void IdentifyStations(const std::vector<MacAddress>& addresses,
                      const std::function<void(size_t, const StationIdentity&)>& answered);
// The same exchange, filling the firmware information.
bool QueryFirmwareInfo(FirmwareInfo& info);

// Five AT queries into config (all but the station address); true when all
// were answered. The read stops at the first unanswered query; the record's
// answeredQueries says which were answered (station/ConfigRead.h).
bool ReadStationConfig(StationConfig& config);
// Sends network type, ESSID and channel, stores them ("AT&w") and waits for
// the restart; true when the station confirmed and came back. A setting the
// station does not confirm ("OK") ends the write: the station restarts
// without storing ("ATz"), and the result is false.
bool WriteStationConfig(const StationConfig& config);
// Whether the last WriteStationConfig had its store ("AT&w") answered: the
// station took the write, whether or not it came back in time after it.
bool LastStoreAnswered();

bool OpenSession();
void CloseSession();

// The index of the first keyword of a "$"-ended table of slotWidth-byte slots
// that occurs in reply (longer keywords that contain shorter ones first), or -1.
int MatchKeyword(std::string_view reply, const char* table, int slotWidth);

// The decimal number at the start of a station's answer, after white space
// and an optional sign; 0 without digits. Values beyond 32 bits saturate.
int32_t LeadingNumber(std::string_view text);

// Shows the reboot wait with the given number of polls; true when the station
// answered.
bool WaitForReboot(int polls);

} // namespace kestrel
