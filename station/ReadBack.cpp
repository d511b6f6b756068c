/*
 * Asks the current station afresh after a write, reusing the ordinary queries, and reports success
 * only when the station answered everything asked.
 */
#include "station/ReadBack.h"

#include "link/LinkLayer.h"
#include "station/ConfigRead.h"
#include "station/Information.h"
#include "station/Protocol.h"

#include <array>
#include <cstring>
#include <string_view>

namespace kestrel {

bool ReadBackConfiguration(StationConfig& config) {
    const MacAddress stationAddress = config.stationAddress;
    // Clearing the record keeps values from before the write from passing as answers; the station
    // address is put back because no query reads it.
    std::memset(&config, 0, sizeof config);
    config.stationAddress = stationAddress;
    return ReadStationConfig(config) && ConfigReadIsWhole(config);
}

bool ReadBackAccessList(AccessMode& mode, TAccessTable& table) {
    // Short-circuits in order: the list is read only once the mode came.
    return QueryAccessMode(mode) && ReadAccessList(table) && AccessListCameWhole(table);
}

SessionProof OpenSessionWith(const std::string& password) {
    std::array<char, 200> answer{};
    if (!SendCommandLine(("AT#999=1/" + password + "\r\n").c_str())) return SessionProof::NoAnswer;
    // One byte less than the buffer, so the zeroed array always stays terminated.
    const int received = ReceiveReplyLine(answer.data(), static_cast<int>(answer.size()) - 1);
    if (received <= 0) return SessionProof::NoAnswer;
    const std::string_view text(answer.data(), static_cast<size_t>(received));
    if (text.find("OK") == std::string_view::npos) return SessionProof::Refused;
    // The password is proved, so the session is closed again without a message.
    CloseSessionSilently();
    return SessionProof::Opens;
}

} // namespace kestrel
