/*
 * Sends the station's access-control AT commands, reads their one-line replies and keeps the
 * editor's table in step with what the station accepted. Replies land in per-thread
 * zero-terminated buffers, so a returned view holds only until the same thread's next receive into
 * that buffer. Reading the list takes the count from "ATsn", then the entries from "ATs", and
 * keeps only entries that arrived whole. Additions and deletions change the table only after the
 * station answers with "OK". Storing waits for an answer and then for the restart.
 */
#include "station/AccessControl.h"

#include "link/LinkLayer.h"
#include "platform/MessageBox.h"
#include "station/Protocol.h"
#include "station/StationTable.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <vector>

namespace kestrel {

TAccessTable AccessTable;
int32_t SelectedEntry = -1;

namespace {

constexpr const char* Title = "Access Control";
constexpr int ReplyCapacity = 200;
constexpr int AckReadsAfterStore = 20;
constexpr int RebootPolls = 3;

// A reply kept zero-terminated inside a buffer one byte larger than it may be.
class Reply {
  public:
    explicit Reply(int capacity) : buffer_(static_cast<size_t>(capacity) + 1, '\0') {}
    std::string_view Receive() {
        const int capacity = static_cast<int>(buffer_.size()) - 1;
        // A negative or oversized result from ReceiveReplyLine is clamped to 0..capacity, so the
        // terminator write stays inside the buffer; a result of -1 yields an empty view.
        const int got = std::clamp(ReceiveReplyLine(buffer_.data(), capacity), 0, capacity);
        buffer_[static_cast<size_t>(got)] = '\0';
        return std::string_view(buffer_.data(), static_cast<size_t>(got));
    }

  private:
    std::vector<char> buffer_;
};

std::string_view ReceiveReply() {
    // One a thread: a scan reads its stations' access lists in threads at once.
    thread_local Reply reply(ReplyCapacity);
    return reply.Receive();
}

void Tell(const std::string& text, MessageIcon icon = MessageIcon::None) {
    ShowMessage(text, Title, icon);
}

void TellListLongerThanTable() {
    Tell("The station's access list is longer than the editor shows: only the first " +
             std::to_string(AccessTableSlots) + " addresses are listed here.",
         MessageIcon::Warning);
}

// A line break would end the command early and start another one.
bool IsSendable(std::string_view text) {
    if (text.find_first_of("\r\n") == std::string_view::npos) return true;
    Tell("The address must not contain a carriage return or a line feed.", MessageIcon::Warning);
    return false;
}

bool Send(const std::string& command) {
    if (SendCommandLine(command.c_str())) return true;
    Tell("The command could not be sent to the station.", MessageIcon::Error);
    return false;
}

// Zero-filling first means a shorter address leaves nothing of the old one behind. At most 12
// characters are copied, so the 13th byte stays '\0' and Entry always finds an end.
void SetSlot(TAccessTable& table, int index, std::string_view text) {
    auto& slot = table.entries[static_cast<size_t>(index)];
    slot.fill('\0');
    std::memcpy(slot.data(), text.data(), std::min(text.size(), size_t{AccessEntryWidth}));
}

// On the serial line a list longer than the buffer leaves its tail queued; it
// must not be taken for the answer to the next command. A station that keeps
// sending is cut off, as every other wait ends.
void DropRestOfLongReply(int received) {
    // A reply shorter than the buffer came whole. Only a full buffer, such as 1000 of 1000
    // characters, on the serial line can leave a tail behind.
    if (received < AccessListReplyCapacity || !CurrentStationIsSerial()) return;
    if (DiscardSerialReplyTail(AccessListTailLimit)) return;
    Tell("The station did not stop sending its access list, so the rest of it was left unread. "
         "If its next answers look wrong, switch the station off and on again.",
         MessageIcon::Warning);
}

} // namespace

std::string TAccessTable::Entry(int index) const {
    if (index < 0 || index >= AccessTableSlots) return "";
    const auto& slot = entries[static_cast<size_t>(index)];
    // The entry ends at the slot's first '\0', which SetSlot guarantees by the 13th byte.
    return std::string(slot.data(), std::find(slot.begin(), slot.end(), '\0') - slot.begin());
}

bool TAccessTable::Lists(std::string_view address) const {
    // Only the first 12 characters are compared, as only those are stored. The clamp keeps a
    // damaged count from reaching past the 50 slots.
    const std::string_view head = address.substr(0, AccessEntryWidth);
    for (int index = 0; index < std::clamp(count, 0, AccessTableSlots); ++index)
        if (Entry(index) == head) return true;
    return false;
}

bool QueryAccessMode(AccessMode& mode) {
    SendCommandLine("ATsa\r\n");
    const std::string_view reply = ReceiveReply();
    if (reply.empty()) {
        Tell("No Response");
        return false;
    }
    // reply is known to be non-empty here, so reply[0] exists.
    mode = reply[0] == '1' ? AccessMode::Include : AccessMode::Exclude;
    return true;
}

void SetAccessMode(AccessMode mode) {
    SendCommandLine(mode == AccessMode::Include ? "ATsa1\r\n" : "ATsa0\r\n");
    ReceiveReply();
}

bool ReadAccessList(TAccessTable& table) {
    table = TAccessTable{};
    SendCommandLine("ATsn\r\n");
    const std::string_view countReply = ReceiveReply();
    if (countReply.empty()) return false;
    // A negative count is taken as 0, so it cannot shrink taken below zero.
    const int32_t reported = std::max(LeadingNumber(countReply), 0);

    SendCommandLine("ATs\r\n");
    thread_local Reply listReply(AccessListReplyCapacity);
    const std::string_view list = listReply.Receive();
    DropRestOfLongReply(static_cast<int>(list.size()));
    // Entry i is whole when its 12 characters lie inside what arrived.
    const int32_t whole = static_cast<int32_t>(
        (list.size() + AccessEntryStride - AccessEntryWidth) / AccessEntryStride);
    // For 40 characters, whole is (40 + 2) / 14 = 3, because the third entry ends exactly at 40.
    // For a full 1000, whole is 71, and the slot limit brings it down to 50.
    const int32_t taken = std::min({reported, whole, AccessTableSlots});
    for (int32_t index = 0; index < taken; ++index)
        SetSlot(table, index,
                list.substr(static_cast<size_t>(index) * AccessEntryStride, AccessEntryWidth));
    table.count = taken;
    table.reported = reported;

    // At most one message is shown: the full-table case takes precedence over the shortfall case.
    if (taken == AccessTableSlots && reported > AccessTableSlots)
        TellListLongerThanTable();
    else if (taken < reported)
        Tell("The station reported " + std::to_string(reported) + " addresses but sent " +
                 std::to_string(taken) + ": only those are listed.",
             MessageIcon::Warning);
    return true;
}

bool AccessListCameWhole(const TAccessTable& table) {
    // A full table counts as whole even when the station reported more, because the rest could
    // never be held.
    return table.count >= table.reported || table.count == AccessTableSlots;
}

AccessChange AddAccessEntry(TAccessTable& table, const std::string& address) {
    if (address.empty()) return AccessChange::NotSent;
    if (table.Lists(address)) {
        Tell("Duplicate Node");
        return AccessChange::NotSent;
    }
    // The checks run in this order: empty, duplicate, line break, then the send itself, so nothing
    // reaches the station unless all of them pass.
    if (!IsSendable(address) || !Send("ATs+" + address + "\r\n")) return AccessChange::NotSent;
    const std::string_view reply = ReceiveReply();
    if (reply.empty()) {
        Tell("No Response");
        return AccessChange::NoResponse;
    }
    if (reply.find("OK") == std::string_view::npos) {
        Tell("Addition Error");
        return AccessChange::Refused;
    }
    // The count the station reported may already be the largest there is.
    if (table.reported < std::numeric_limits<int32_t>::max()) ++table.reported;
    // The station has already taken the address. Only the local listing is skipped, and the raised
    // reported count still records it.
    if (table.count >= AccessTableSlots) {
        TellListLongerThanTable();
        return AccessChange::DoneBeyondTable;
    }
    SetSlot(table, table.count, address);
    ++table.count;
    return AccessChange::Done;
}

AccessChange DeleteAccessEntry(TAccessTable& table, int index) {
    if (index < 0 || index >= std::clamp(table.count, 0, AccessTableSlots)) {
        Tell("No Select");
        return AccessChange::NotSent;
    }
    const std::string entry = table.Entry(index);
    if (!IsSendable(entry) || !Send("ATs-" + entry + "\r\n")) return AccessChange::NotSent;
    const std::string_view reply = ReceiveReply();
    if (reply.empty()) {
        Tell("No Response");
        return AccessChange::NoResponse;
    }
    if (reply.find("OK") == std::string_view::npos) {
        Tell("Delete Error");
        return AccessChange::Refused;
    }
    // Every later slot moves down one, keeping the station's order.
    for (int slot = index; slot + 1 < table.count; ++slot)
        table.entries[static_cast<size_t>(slot)] = table.entries[static_cast<size_t>(slot) + 1];
    --table.count;
    // reported drops by one but never below count. With reported 0 and count 3, a delete leaves
    // count 2 and reported max(-1, 2) = 2.
    table.reported = std::max(table.reported - 1, table.count);
    // The last slot, now a duplicate after the shift, is cleared.
    table.entries[static_cast<size_t>(table.count)].fill('\0');
    return AccessChange::Done;
}

bool StoreAccessSettings() {
    SendCommandLine("AT&w\r\n");
    // The first non-empty reply within 20 receives is taken as the acknowledgement; its text is
    // not checked.
    for (int read = 0; read < AckReadsAfterStore; ++read) {
        if (!ReceiveReply().empty()) {
            WaitForReboot(RebootPolls);
            return true;
        }
    }
    Tell("No Response");
    return false;
}

bool RestartWithoutStoring() {
    return WaitForReboot(RebootPolls);
}

std::string AccessEntryText(const MacAddress& address) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t byte : address) {
        // The high nibble is written first, so the byte 0x0A becomes "0A".
        text += Digits[byte >> 4];
        text += Digits[byte & 0x0F];
    }
    return text;
}

} // namespace kestrel
