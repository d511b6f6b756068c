/*
 * Converts each line of the parent–worker conversation to and from one JSON object ended by a line
 * feed. The writers build objects with nlohmann::json, and Line() turns them into text. The
 * parsers first check that the line is an object (ObjectOf), then read each field through Fields,
 * which accepts only the expected JSON type and range, so bad input gives nullopt instead of an
 * exception. ParseWorkerLine dispatches on the "event" name through KindNames, and ReadFields
 * fills the matching WorkerMessage members. WorkerLineReader buffers the raw bytes, splits them at
 * line feeds, and enforces that hello comes first, once, at WorkerLinesVersion; the first fault
 * stops it for good.
 */
#include "station/WorkerLines.h"

#include "station/ConfigRead.h"

#include "station/Latin1Utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <span>

namespace kestrel {

using nlohmann::json;

namespace {

// The high nibble goes first, so the byte 0xA7 becomes "a7" and an empty span gives an empty
// string.
std::string HexOf(std::span<const uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : bytes) {
        text.push_back(Digits[byte >> 4]);
        text.push_back(Digits[byte & 15]);
    }
    return text;
}

// Returns the value 0–15 of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly two hex digits for each byte of out.
bool BytesOfHex(std::string_view text, std::span<uint8_t> out) {
    // A 6-byte span takes exactly 12 characters; any other length is refused before a byte is
    // written. On a bad digit later on, out may already be partly filled.
    if (text.size() != out.size() * 2) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        const int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

// dump() with no indent writes compact JSON and escapes control characters inside strings, so the
// added line feed is the only one in the line.
std::string Line(const json& object) {
    return object.dump() + "\n";
}

// Field readers: each takes only its own JSON type within its range, so that
// no conversion can throw or overflow.
class Fields {
  public:
    // Keeps a reference, so the parsed json must outlive the Fields reading it.
    explicit Fields(const json& object) : object_(object) {}

    std::optional<int64_t> Integer(const char* key, int64_t least, int64_t most) const {
        const json* value = Find(key);
        if (!value) return std::nullopt;
        // Unsigned values are checked against int64's maximum before the cast; 2^63, for example,
        // gives nullopt instead of wrapping to a negative number. Floating-point numbers match
        // neither branch and are refused.
        if (value->is_number_unsigned()) {
            const uint64_t n = value->get<uint64_t>();
            if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
            return InRange(static_cast<int64_t>(n), least, most);
        }
        if (value->is_number_integer()) return InRange(value->get<int64_t>(), least, most);
        return std::nullopt;
    }
    std::optional<std::string> Text(const char* key) const {
        const json* value = Find(key);
        if (!value || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    }
    // A text the other side wrote with Utf8FromLatin1, back in Latin-1.
    std::optional<std::string> Latin1(const char* key) const {
        // Latin1FromUtf8 returns nullopt for text it cannot convert, so such a field counts as
        // missing.
        const auto text = Text(key);
        if (!text) return std::nullopt;
        return Latin1FromUtf8(*text);
    }
    bool Hex(const char* key, std::span<uint8_t> out) const {
        const auto text = Text(key);
        return text && BytesOfHex(*text, out);
    }
    const json* Object(const char* key) const {
        const json* value = Find(key);
        return value && value->is_object() ? value : nullptr;
    }
    // Lets callers tell an absent optional field, which keeps its default, from a present field of
    // the wrong type, which fails the whole line.
    bool Has(const char* key) const { return Find(key) != nullptr; }
    std::optional<bool> Flag(const char* key) const {
        const json* value = Find(key);
        if (!value || !value->is_boolean()) return std::nullopt;
        return value->get<bool>();
    }
    const json* Array(const char* key) const {
        const json* value = Find(key);
        return value && value->is_array() ? value : nullptr;
    }

  private:
    const json* Find(const char* key) const {
        const auto found = object_.find(key);
        return found == object_.end() ? nullptr : &*found;
    }
    static std::optional<int64_t> InRange(int64_t n, int64_t least, int64_t most) {
        if (n < least || n > most) return std::nullopt;
        return n;
    }
    const json& object_;
};

std::optional<json> ObjectOf(std::string_view line) {
    // With exceptions off, a parse error gives a discarded value, which is not an object. That
    // case, and valid JSON that is an array or scalar, both give nullopt.
    json parsed = json::parse(line.begin(), line.end(), nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

// The access list's read, its parts present only when answered.
json AccessJson(const AccessListRead& access) {
    // "reported" is always written, and ReadAccess requires it.
    json object = {{"reported", access.reported}};
    if (access.mode) object["mode"] = *access.mode == AccessMode::Include ? "include" : "exclude";
    if (access.entries) {
        json entries = json::array();
        for (const std::string& entry : *access.entries)
            entries.push_back(Utf8FromLatin1(entry));
        object["entries"] = entries;
    }
    return object;
}

json StationJson(const FoundStation& station) {
    const StationConfig& config = station.config;
    // Byte fields go as hex and texts as Latin-1 mapped to UTF-8; "access" is added only when the
    // station has one, matching ReadStation's optional read.
    json object = {{"identity", HexOf(station.identity.bytes)},
                   {"listed_as", Utf8FromLatin1(station.addressText)},
                   {"config",
                    {{"address", HexOf(config.stationAddress)},
                     {"address_text", Utf8FromLatin1(TextOf(config.addressText))},
                     {"type", config.networkType},
                     {"essid", Utf8FromLatin1(TextOf(config.essid))},
                     {"channel", config.channel},
                     {"domain", config.domain},
                     {"answered", config.answeredQueries}}},
                   {"busy", station.busy}};
    if (station.access) object["access"] = AccessJson(*station.access);
    return object;
}

// Bounds that let an int64 field be narrowed to int32_t without loss.
constexpr int64_t Int32Least = std::numeric_limits<int32_t>::min();
constexpr int64_t Int32Most = std::numeric_limits<int32_t>::max();

// An access list as AccessJson writes it: no more entries than the table
// holds, each no longer than an entry.
std::optional<AccessListRead> ReadAccess(const Fields& fields) {
    AccessListRead access;
    // Negative counts are refused, so the int32_t cast below keeps the value.
    const auto reported = fields.Integer("reported", 0, Int32Most);
    if (!reported) return std::nullopt;
    access.reported = static_cast<int32_t>(*reported);
    if (fields.Has("mode")) {
        const auto mode = fields.Text("mode");
        // An optional<string> that is nullopt compares unequal to both names, so a mistyped "mode"
        // falls through to the rejection, just like an unknown name.
        if (mode == "include")
            access.mode = AccessMode::Include;
        else if (mode == "exclude")
            access.mode = AccessMode::Exclude;
        else
            return std::nullopt;
    }
    if (fields.Has("entries")) {
        const json* entries = fields.Array("entries");
        // More than AccessTableSlots entries, or a non-array, fails the line.
        if (!entries || entries->size() > AccessTableSlots) return std::nullopt;
        access.entries.emplace();
        for (const json& entry : *entries) {
            const auto text =
                entry.is_string() ? Latin1FromUtf8(entry.get<std::string>()) : std::nullopt;
            // The width is checked on the Latin-1 bytes after conversion, not on the UTF-8 text.
            if (!text || text->size() > AccessEntryWidth) return std::nullopt;
            access.entries->push_back(*text);
        }
    }
    return access;
}

bool ReadStation(const Fields& fields, FoundStation& station) {
    const json* config = fields.Object("config");
    const auto listedAs = fields.Latin1("listed_as");
    // The identity must be exactly twice as many hex digits as identity.bytes holds. On failure
    // here or later, station may already be partly overwritten.
    if (!config || !listedAs || !fields.Hex("identity", station.identity.bytes)) return false;
    station.addressText = *listedAs;
    if (fields.Has("busy")) {
        const auto busy = fields.Flag("busy");
        if (!busy) return false;
        station.busy = *busy;
    }
    if (fields.Has("access")) {
        const json* access = fields.Object("access");
        station.access = access ? ReadAccess(Fields(*access)) : std::nullopt;
        if (!station.access) return false;
    }
    const Fields c(*config);
    StationConfig& out = station.config;
    // Resets the config so that no field from an earlier value survives into this read.
    out = StationConfig{};
    const auto addressText = c.Latin1("address_text");
    const auto essid = c.Latin1("essid");
    const auto type = c.Integer("type", Int32Least, Int32Most);
    const auto channel = c.Integer("channel", Int32Least, Int32Most);
    const auto domain = c.Integer("domain", Int32Least, Int32Most);
    if (!addressText || !essid || !type || !channel || !domain ||
        !c.Hex("address", out.stationAddress))
        return false;
    SetText(out.addressText, *addressText);
    SetText(out.essid, *essid);
    out.networkType = static_cast<int32_t>(*type);
    out.channel = static_cast<int32_t>(*channel);
    out.domain = static_cast<int32_t>(*domain);
    // Which queries the worker's read answered; a line without it counts as
    // a read that answered none, so nothing is ever written from it.
    out.answeredQueries =
        static_cast<uint32_t>(c.Integer("answered", 0, AllConfigQueries).value_or(0));
    return true;
}

// Only these four icons can come back from a line; any other name is refused.
std::optional<MessageIcon> IconOfName(const std::string& name) {
    for (const MessageIcon icon :
         {MessageIcon::None, MessageIcon::Error, MessageIcon::Warning, MessageIcon::Question})
        if (name == MessageIconName(icon)) return icon;
    return std::nullopt;
}

bool ReadShownMessage(const Fields& fields, ShownMessage& message) {
    const auto text = fields.Latin1("text");
    const auto title = fields.Latin1("title");
    const auto iconName = fields.Text("icon");
    const auto icon = iconName ? IconOfName(*iconName) : std::nullopt;
    if (!text || !title || !icon) return false;
    message = {*text, *title, *icon};
    return true;
}

bool ReadResult(const Fields& fields, JobResult& result) {
    // Codes outside 0–255 fail the line.
    const auto code = fields.Integer("code", 0, 255);
    const auto outcome = fields.Latin1("outcome");
    const auto detail = fields.Latin1("detail");
    const json* changes = fields.Array("changes");
    if (!code || !outcome || !detail || !changes) return false;
    result.code = static_cast<int>(*code);
    result.outcome = *outcome;
    result.detail = *detail;
    result.changes.clear();
    // A single change that is not a string, or not convertible, fails the whole result.
    for (const json& change : *changes) {
        if (!change.is_string()) return false;
        const auto text = Latin1FromUtf8(change.get<std::string>());
        if (!text) return false;
        result.changes.push_back(*text);
    }
    result.verification.clear();
    if (fields.Has("verification")) {
        // verification is kept as the UTF-8 text it arrived in, without Latin-1 conversion, just
        // as ResultLine writes it.
        const auto verification = fields.Text("verification");
        if (!verification) return false;
        result.verification = *verification;
    }
    return true;
}

struct KindName {
    WorkerKind kind;
    const char* name;
};
// One table serves both directions: NameOf for writing and KindOf for parsing.
constexpr KindName KindNames[] = {
    {WorkerKind::Hello, "hello"},       {WorkerKind::Found, "found"},
    {WorkerKind::Station, "station"},   {WorkerKind::Identified, "identified"},
    {WorkerKind::Message, "message"},   {WorkerKind::Hint, "hint"},
    {WorkerKind::Progress, "progress"}, {WorkerKind::Result, "result"},
    {WorkerKind::Lost, "lost"},         {WorkerKind::End, "end"},
    {WorkerKind::Read, "read"},
};

const char* NameOf(WorkerKind kind) {
    for (const KindName& entry : KindNames)
        if (entry.kind == kind) return entry.name;
    // A kind missing from the table gets an empty name, which KindOf then never matches.
    return "";
}

std::optional<WorkerKind> KindOf(const std::string& name) {
    for (const KindName& entry : KindNames)
        if (name == entry.name) return entry.kind;
    return std::nullopt;
}

json Event(WorkerKind kind) {
    return {{"event", NameOf(kind)}};
}

bool ReadFields(const Fields& fields, WorkerMessage& message) {
    switch (message.kind) {
    case WorkerKind::Hello: {
        const auto version = fields.Integer("version", 0, Int32Most);
        if (!version) return false;
        message.version = static_cast<int>(*version);
        return true;
    }
    case WorkerKind::Found:
    case WorkerKind::Lost: {
        // MaxWorkerCount is inclusive, so 65536 is accepted; LostLine clamps to that same bound.
        const auto count = fields.Integer("count", 0, MaxWorkerCount);
        if (!count) return false;
        message.count = static_cast<int>(*count);
        return true;
    }
    case WorkerKind::Station:
        return ReadStation(fields, message.station);
    case WorkerKind::Read: {
        // station_index uses the same 0..MaxWorkerCount range as counts.
        const auto index = fields.Integer("station_index", 0, MaxWorkerCount);
        if (!index) return false;
        message.index = static_cast<size_t>(*index);
        return ReadStation(fields, message.station);
    }
    case WorkerKind::Identified: {
        const auto index = fields.Integer("address_index", 0, MaxWorkerCount);
        if (!index || !fields.Hex("identity", message.identity.bytes)) return false;
        message.index = static_cast<size_t>(*index);
        return true;
    }
    case WorkerKind::Message:
        return ReadShownMessage(fields, message.message);
    case WorkerKind::Progress: {
        constexpr int64_t Most = std::numeric_limits<int64_t>::max();
        // Both must be non-negative; the code does not compare bytes with size.
        const auto bytes = fields.Integer("bytes", 0, Most);
        const auto size = fields.Integer("size", 0, Most);
        if (!bytes || !size) return false;
        message.bytes = *bytes;
        message.size = *size;
        return true;
    }
    case WorkerKind::Result:
        return ReadResult(fields, message.result);
    case WorkerKind::Hint:
        // The hint's own text; without one, the parent finds the hint itself.
        message.message.text = fields.Latin1("text").value_or("");
        return true;
    case WorkerKind::End:
        return true;
    }
    // Reached only for a kind value outside the listed enumerators.
    return false;
}

} // namespace

// Public wrappers over the file-local hex helpers.
std::string HexText(std::span<const uint8_t> bytes) {
    return HexOf(bytes);
}

bool BytesOfHexText(std::string_view text, std::span<uint8_t> out) {
    return BytesOfHex(text, out);
}

std::string RequestLine(const WorkerRequest& request) {
    // Each address goes as one hex string; ParseRequestLine needs exactly two digits per byte of
    // MacAddress.
    json addresses = json::array();
    for (const MacAddress& address : request.addresses)
        addresses.push_back(HexOf(address));
    return Line({{"version", request.version},
                 {"parent", request.parent},
                 {"mode", request.mode},
                 // Names and paths are bytes, UTF-8 or not: each byte goes
                 // as the character of its value.
                 {"adapter", Utf8FromLatin1(request.adapter)},
                 {"capture", Utf8FromLatin1(request.capture)},
                 {"addresses", addresses},
                 {"job", request.job},
                 {"lock_wait_ms", request.lockWaitMs},
                 {"access_list", request.accessList}});
}

std::optional<WorkerRequest> ParseRequestLine(std::string_view line) {
    const auto object = ObjectOf(line);
    if (!object) return std::nullopt;
    const Fields fields(*object);
    WorkerRequest request;
    const auto version = fields.Integer("version", 0, Int32Most);
    // A parent id of 0 or less is refused.
    const auto parent = fields.Integer("parent", 1, Int32Most);
    const auto mode = fields.Text("mode");
    const auto adapter = fields.Latin1("adapter");
    const auto capture = fields.Latin1("capture");
    const auto job = fields.Text("job");
    const json* addresses = fields.Array("addresses");
    // Any version other than WorkerLinesVersion refuses the whole request. request.version stays
    // at its default, which is that same value.
    if (!version || *version != WorkerLinesVersion || !parent || !mode || !adapter || !capture ||
        !job || !addresses)
        return std::nullopt;
    request.parent = *parent;
    request.mode = *mode;
    request.adapter = *adapter;
    request.capture = *capture;
    request.job = *job;
    if (fields.Has("lock_wait_ms")) {
        // -1 is the lowest accepted value, matching the "default" meaning in WorkerRequest.
        const auto lockWait = fields.Integer("lock_wait_ms", -1, Int32Most);
        if (!lockWait) return std::nullopt;
        request.lockWaitMs = static_cast<int>(*lockWait);
    }
    if (fields.Has("access_list")) {
        const auto accessList = fields.Flag("access_list");
        if (!accessList) return std::nullopt;
        request.accessList = *accessList;
    }
    for (const json& text : *addresses) {
        MacAddress address{};
        // One malformed address refuses the whole request.
        if (!text.is_string() || !BytesOfHex(text.get<std::string>(), address)) return std::nullopt;
        request.addresses.push_back(address);
    }
    return request;
}

std::string TakenLine(int taken) {
    return Line({{"taken", taken}});
}

std::optional<int> ParseTakenLine(std::string_view line) {
    const auto object = ObjectOf(line);
    if (!object) return std::nullopt;
    // Uses the same 0..MaxWorkerCount range as the worker's count lines.
    const auto taken = Fields(*object).Integer("taken", 0, MaxWorkerCount);
    if (!taken) return std::nullopt;
    return static_cast<int>(*taken);
}

std::string HelloLine() {
    json event = Event(WorkerKind::Hello);
    event["version"] = WorkerLinesVersion;
    return Line(event);
}

std::string FoundLine(int count) {
    json event = Event(WorkerKind::Found);
    event["count"] = count;
    return Line(event);
}

std::string LostLine(uint32_t answers) {
    json event = Event(WorkerKind::Lost);
    // Clamped so the count fits the parser's range; 70000 lost answers are written as 65536.
    event["count"] = std::min<uint32_t>(answers, MaxWorkerCount);
    return Line(event);
}

std::string StationLine(const FoundStation& station) {
    // StationJson has no "event" member, so adding one here cannot overwrite a station field.
    json event = StationJson(station);
    event["event"] = NameOf(WorkerKind::Station);
    return Line(event);
}

std::string ReadLine(size_t index, const FoundStation& station) {
    json event = StationJson(station);
    event["event"] = NameOf(WorkerKind::Read);
    // The same station object as StationLine, plus the index ReadFields reads back for Read.
    event["station_index"] = index;
    return Line(event);
}

std::string IdentifiedLine(size_t index, const StationIdentity& identity) {
    json event = Event(WorkerKind::Identified);
    event["address_index"] = index;
    event["identity"] = HexOf(identity.bytes);
    return Line(event);
}

std::string MessageLine(const ShownMessage& message) {
    json event = Event(WorkerKind::Message);
    event["text"] = Utf8FromLatin1(message.text);
    event["title"] = Utf8FromLatin1(message.title);
    event["icon"] = MessageIconName(message.icon);
    return Line(event);
}

std::string HintLine(const std::string& hint) {
    json event = Event(WorkerKind::Hint);
    event["text"] = Utf8FromLatin1(hint);
    return Line(event);
}

std::string ProgressLine(int64_t bytes, int64_t size) {
    json event = Event(WorkerKind::Progress);
    event["bytes"] = bytes;
    event["size"] = size;
    return Line(event);
}

std::string ResultLine(const JobResult& result) {
    json event = Event(WorkerKind::Result);
    json changes = json::array();
    for (const std::string& change : result.changes)
        changes.push_back(Utf8FromLatin1(change));
    event["code"] = result.code;
    event["outcome"] = Utf8FromLatin1(result.outcome);
    event["detail"] = Utf8FromLatin1(result.detail);
    event["changes"] = changes;
    // Left out when empty; ReadResult clears verification and reads an absent one as empty, so the
    // round trip gives the same result.
    if (!result.verification.empty()) event["verification"] = result.verification;
    return Line(event);
}

std::string EndLine() {
    return Line(Event(WorkerKind::End));
}

// Sets why to one of three texts: unparsable or not an object, unknown "event", or a field
// rejected by ReadFields.
std::optional<WorkerMessage> ParseWorkerLine(std::string_view line, std::string& why) {
    const auto object = ObjectOf(line);
    if (!object) {
        why = "a garbled line";
        return std::nullopt;
    }
    const Fields fields(*object);
    const auto name = fields.Text("event");
    const auto kind = name ? KindOf(*name) : std::nullopt;
    if (!kind) {
        why = "a line of no known kind";
        return std::nullopt;
    }
    WorkerMessage message;
    message.kind = *kind;
    if (!ReadFields(fields, message)) {
        why = std::string("a ") + NameOf(*kind) +
              " line with a field missing, mistyped or out of range";
        return std::nullopt;
    }
    return message;
}

void WorkerLineReader::Add(std::string_view bytes) {
    // After a fault, incoming bytes are dropped, so the buffer stops growing.
    if (!Faulty()) pending_.append(bytes);
}

std::optional<WorkerMessage> WorkerLineReader::Next() {
    if (Faulty()) return std::nullopt;
    const size_t end = pending_.find('\n');
    if (end == std::string::npos) {
        // The length bound is checked only while no line feed is buffered: once more than
        // MaxWorkerLine bytes are waiting with no line end, the reader faults.
        if (pending_.size() > MaxWorkerLine) fault_ = "a line longer than any it writes";
        return std::nullopt;
    }
    const std::string line = pending_.substr(0, end);
    // The line and its line feed leave the buffer before parsing, so any lines after it remain for
    // later calls.
    pending_.erase(0, end + 1);
    std::string why;
    auto message = ParseWorkerLine(line, why);
    if (!message) {
        fault_ = why;
        return std::nullopt;
    }
    // The hello comes first, once, and in this program's version.
    const bool hello = message->kind == WorkerKind::Hello;
    // The expected case is hello exactly when none was seen yet. A hello after helloSeen_ gives
    // true != false, a second hello; any other kind before it gives false != true, no hello first.
    if (hello != !helloSeen_) {
        fault_ = hello ? "a second hello" : "no hello first";
        return std::nullopt;
    }
    if (hello && message->version != WorkerLinesVersion) {
        fault_ = "version " + std::to_string(message->version) + " of the worker conversation";
        return std::nullopt;
    }
    helloSeen_ = true;
    return message;
}

void WorkerLineReader::Closed() {
    if (Faulty()) return;
    // Whole lines still buffered are not a fault, and Next can still hand them out; only trailing
    // bytes with no line feed are.
    if (!pending_.empty() && pending_.find('\n') == std::string::npos)
        fault_ = "a line without its end";
}

} // namespace kestrel
