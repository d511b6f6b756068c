// A station's access-control list and mode: the AT commands that read and
// change them, and the editor's copy of the list. Every change goes to the
// station at once; "AT&w" stores them and the station restarts. All exchanges
// address StationTable.CurrentStation inside a session the caller opened.
// The functions tell the user through message boxes titled "Access Control".
#pragma once

#include "station/StationRecords.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

inline constexpr int AccessTableSlots = 50;
// An address as the station lists it: 12 hex digits without separators.
inline constexpr int AccessEntryWidth = 12;
// Each entry of the "ATs" reply takes 12 characters and 2 that follow it.
inline constexpr int AccessEntryStride = 14;
inline constexpr int AccessListReplyCapacity = 1000;
// The most that is read and dropped behind those 1000 characters on the
// serial line: a list of some 650 entries in all.
inline constexpr int AccessListTailLimit = 8192;

struct TAccessTable {
    std::array<std::array<char, AccessEntryWidth + 1>, AccessTableSlots> entries{};
    // Slots in use, 0 to 50, in the station's order.
    int32_t count = 0;
    // The number of addresses the station said it holds ("ATsn").
    int32_t reported = 0;

    std::string Entry(int index) const;
    // True when a slot in use holds the first 12 characters of address.
    bool Lists(std::string_view address) const;
};

// The editor's copy of the station's list, kept between showings.
extern TAccessTable AccessTable;
// The row of the editor's list that is selected, -1 for none.
extern int32_t SelectedEntry;

enum class AccessMode { Include, Exclude };

enum class AccessChange {
    Done,            // the station took it; the table holds the change
    DoneBeyondTable, // the station took the address, but the table is full: not listed
    NotSent,         // refused here (empty, duplicate, unsendable, nothing selected)
    NoResponse,      // no answer came
    Refused,         // the station answered without "OK"
};

// "ATsa": a reply starting with "1" is the include mode, any other the
// exclude mode. False, with "No Response" shown, when unanswered.
bool QueryAccessMode(AccessMode& mode);

// "ATsa1" or "ATsa0"; the one reply is read and not evaluated.
void SetAccessMode(AccessMode mode);

// "ATsn" and "ATs": refills table with the station's list. Only entries the
// "ATs" reply holds whole are taken, at most 50; when the station reports
// more than are taken the user is told once. False when "ATsn" is unanswered
// (the table is then empty, nothing is shown).
bool ReadAccessList(TAccessTable& table);

// True when the table holds every address the station reported, or as many
// as it has slots for: false when the "ATs" reply was lost or cut short.
bool AccessListCameWhole(const TAccessTable& table);

// "ATs+<address>", the address sent as given. Empty: nothing happens; a
// duplicate of a listed entry (first 12 characters) or a text with a line
// break is refused with a message.
AccessChange AddAccessEntry(TAccessTable& table, const std::string& address);

// "ATs-<entry>" for the table's slot index; "No Select" when index is not a
// slot in use. On success the later slots move down by one.
AccessChange DeleteAccessEntry(TAccessTable& table, int index);

// "AT&w", waiting for its answer for at most 20 receives, then the restart
// and its wait. False, with "No Response" shown and no restart, when the
// store went unanswered.
bool StoreAccessSettings();

// The restart without storing ("ATz") and its wait; true when the station
// came back.
bool RestartWithoutStoring();

// A station address as the list writes it: 12 upper-case hex digits.
std::string AccessEntryText(const MacAddress& address);

} // namespace kestrel
