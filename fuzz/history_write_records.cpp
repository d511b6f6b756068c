// What the history's recorder makes of a connection's bytes: a record is
// taken only in its bounded form, and one taken is written again as the
// same record; whatever a writer other than root claims, the person
// recorded starts with that writer's own login and only quotes the claim;
// a recorder's reply of any bytes is read as recorded or failed.
//
// Input: the bytes a writer sends.
#include "history/RecordClient.h"
#include "history/WriteRecord.h"

#include <cstdlib>
#include <string>

namespace {

using namespace kestrel::history;

void Check(bool held) {
    if (!held) std::abort();
}

bool Same(const WriteRecord& a, const WriteRecord& b) {
    return a.frontEnd == b.frontEnd && a.command == b.command && a.station == b.station &&
           a.before == b.before && a.after == b.after && a.patch == b.patch &&
           a.readBack == b.readBack && a.note == b.note && a.claim.sudoUser == b.claim.sudoUser &&
           a.claim.controllerUser == b.claim.controllerUser && a.claim.play == b.claim.play;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    WriteRecord record;
    std::string why;
    if (ParseWriteRecord(text, record, why)) {
        Check(text.size() <= MaxRecordBytes);
        WriteRecord again;
        Check(ParseWriteRecord(WriteRecordText(record), again, why) && Same(record, again));
        const uid_t writer = 4242;
        const std::string person = PersonOf(writer, record.claim);
        const std::string login = LoginOf(writer);
        Check(person.compare(0, login.size(), login) == 0);
        Check(person.size() == login.size() ||
              person.compare(login.size(), 11, ", claiming ") == 0);
    } else {
        Check(!why.empty());
    }
    const RecordOutcome reply = ParseRecorderReply(text);
    Check(reply.result == RecordResult::Recorded || reply.result == RecordResult::Failed);
    return 0;
}
