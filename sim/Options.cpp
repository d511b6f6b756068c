/*
 * Turns the simulator's command line into Options, and each --station text into a StationSetup.
 * ParseOptions first reads every argument, collecting the station texts in order. It then hands
 * each text to ParseStation with its position, which sets defaults that depend on that position
 * and checks the rules that tie keys together only after all keys are read. Last, ParseOptions
 * checks the stations as a group: unique names, at most one serial station, and a serial path that
 * matches. It adds a default serial station when none is given. The first failed check stops
 * parsing and leaves its message in why.
 */
#include "sim/Options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <set>

namespace kestrel::sim {

// Of the defaults this text gives in brackets, the code below sets only link, name, mac and the
// slow-restart restart-ms.
const char* const HelpText = R"(Usage: kestrel-sim [OPTION]...
Plays wireless LAN stations for tests and demos: one serial station on a
pseudo-terminal and any number of Ethernet stations on network interfaces.
Runs until SIGTERM or SIGINT. Sends nothing on an interface no station names.

Options:
  --serial PATH        play the serial station on a new pseudo-terminal and
                       publish the path of its slave as the symlink PATH once
                       the station answers (removed on exit). Without a
                       station of link=serial, a default one is played.
  --serial-speed BPS   the serial station's line speed in bit/s (default
                       19200). It hears and answers only while the slave is
                       set to this speed.
  --line-pacing        every byte the serial station sends or receives takes
                       its line time (BPS / 10 bytes per second)
  --wire-times         log times in microseconds, and on the serial line the
                       moment the last byte of an output left the station
                       ("-- wire-out-end") and the moment the program's next
                       bytes came in ("-- wire-in-start")
  --station KEYS       add a station (repeatable). KEYS is a comma-separated
                       list of KEY=VALUE; "\," stands for a comma in a value.
  --log FILE           append the log to FILE ("-": standard output), one
                       line per frame, command or event, flushed at once
  --help               show this text

Station keys (defaults in brackets):
  name=NAME            name in the log, no blanks [serial, station<N>]
  link=LINK            "serial" or an interface name; IF1+IF2 plays the
                       same station on two interfaces [serial]
  mac=ADDR             the station's MAC: source of its frames, destination
                       of its transfer frames [serial 01-02-01-06-03-03,
                       Ethernet 02-4B-53-00-00-<N>]
  addr=ADDR            station address (identity offset 18) [the MAC]
  commands-at=WHERE    where AT command frames are taken on Ethernet:
                       address (the station address), mac, both, none
                       (answers discovery, no AT command), or any (every
                       command frame, whoever it is addressed to) [address]
  manufacturer=TEXT    \xHH is any byte (an escape, a byte that is no UTF-8),
                       here and in product, model and essid [Nimbus Radio]
  product=TEXT         [NR-2400 Wireless LAN]
  model=TEXT           [NR-11]
  version=A.B          the two version bytes: each a character, or 0xNN [2.1]
  upgraded-version=A.B the version once an upgrade has finished; the station
                       restarts then (silent for restart-ms) [unchanged, no restart]
  type=T               network type 1 Bss, 2 IBss, 3 Access Point,
                       4 Repeater, 5; or the name Bss, IBss, AP, Repeater [3]
  essid=TEXT           up to 32 characters [kestrel]
  channel=N            allowed by the domain [6]
  domain=NAME          FCC, IC, ETSI, Spain, France or MKK [ETSI]
  password=TEXT        session password, 1 to 10 characters [admin]
  acl=ADDR+ADDR...     access-control list, up to acl-max addresses [empty]
  acl-max=N            addresses the station keeps at most, 1 to 500 [50]
  acl-mode=MODE        include or exclude [exclude]
  restart-ms=N         silence after "ATz" or "AT&w" [300]
  answer-ms=N          on Ethernet, each command answer is sent N ms after
                       its command, 0 to 60000 (a slow station) [0]
  banner=TEXT          sent on the serial line when back from a restart;
                       \r and \n are understood [\r\nREADY\r\n]
  block-size=N         bytes asked for per upgrade block, 1 to 2048 [1024]
  retry-ms=N           an upgrade request unanswered this long is asked
                       again [3000]
  retries=N            times a request is asked again before the station
                       gives the upgrade up [10]
  pace-ms=N            pause before each block request [0]
  image-out=FILE       write the received firmware image to FILE
  size-again-after=N   ask for the image size once more after N blocks, then
                       go on with the blocks [never]
  ask-past-end=N       the last block request asks for N bytes beyond the
                       end of the image [0]
  end-after=N          report the transfer end after N blocks, whether the
                       image is whole or not; 0: right after accepting the
                       upgrade, before asking for the size [at the end]
  fault=F+F...         fault modes: silent (answers nothing), truncated
                       (frames and answers cut to half), bad-marker (wrong
                       second marker), bad-slip (serial frames without their
                       closing END), long-text (answers and identity texts
                       overrun their fields: 100-character ESSID, texts
                       without zero), refuse-upgrade, stall (stops the
                       upgrade after stall-after blocks), slow-restart
                       (restart-ms defaults to 15000)
  keeps=F+F...         settings answered "OK" but never kept: a store leaves
                       them as they were, so the station comes back from its
                       restart with the old values: type, essid, channel,
                       acl (the list), acl-mode, password (a new one is
                       answered "OK" and not taken), firmware (an upgrade
                       is taken whole and the station restarts, then reports
                       its old version); "," (as "\,") also separates them
                       [none]
  stall-after=N        blocks received before a stall [2]; implies stall
  loss=SHARE           lose this share (0 to 1) of the station's frames on
                       Ethernet, and of the bytes on the serial line, in both
                       directions; each loss is logged ("-- lost ...") [0]
  seed=N               seed of the loss draws: the same seed and the same
                       traffic lose the same frames and bytes [1]
  silent-to=CMD+CMD... AT commands (as sent, without line end, e.g. AT#c)
                       that the station hears and never answers [none]
  acl-text=TEXT+TEXT.. entries listed after the acl addresses exactly as
                       written, \r, \n and \xHH understood: a list another program
                       left with entries that are no address [none]

Example:
  kestrel-sim --serial /tmp/ttyKS0 --log /tmp/sim.log \
    --station name=ap1,link=veth1,essid=Lab\,North \
    --station name=rep,link=veth1,type=4,addr=02-00-00-00-00-99
)";

namespace {

// Splits on commas, where "\," gives a literal comma and every other backslash stays. For example,
// "name=ap1,essid=Lab\,North" gives name=ap1 and essid=Lab,North. Empty items from ",," or a
// trailing comma are skipped. Only the first '=' splits, so "essid=a=b" has the value "a=b", and
// the value may be empty. On failure it returns nothing and sets why.
std::vector<std::pair<std::string, std::string>> SplitPairs(const std::string& text,
                                                            std::string* why) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> items(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ',') {
            items.back().push_back(',');
            ++i;
        } else if (text[i] == ',') {
            items.emplace_back();
        } else {
            items.back().push_back(text[i]);
        }
    }
    for (const auto& item : items) {
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            *why = "station setting without KEY=VALUE: " + item;
            return {};
        }
        pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    return pairs;
}

// Only plain digits are taken, with no sign or blank, and at most nine of them, so stol never
// throws or overflows. Leading zeros pass: "007" gives 7. Both bounds are inclusive.
bool ParseInt(const std::string& text, long low, long high, long* value) {
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        return false;
    *value = std::stol(text);
    return *value >= low && *value <= high;
}

// Every '+' splits and empty parts are kept: "a++b" gives a, "", b, and "" gives one empty part.
// Each caller decides whether an empty part is an error.
std::vector<std::string> SplitPlus(const std::string& text) {
    std::vector<std::string> parts(1);
    for (const char c : text) {
        if (c == '+')
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    return parts;
}

// "channel+essid" or "channel,essid": the fields a station does not keep.
bool ParseKeptFields(const std::string& text, KeptFields* keeps) {
    // SplitPairs has already turned "\," into a comma, so "essid\,channel" arrives as
    // "essid,channel" and is split like "essid+channel". An empty part, from an empty value or a
    // trailing separator, is an unknown field and fails. Flags are only ever set, so repeated
    // keeps keys add up.
    std::string joined = text;
    std::replace(joined.begin(), joined.end(), ',', '+');
    for (const auto& field : SplitPlus(joined)) {
        if (field == "type")
            keeps->networkType = true;
        else if (field == "essid")
            keeps->essid = true;
        else if (field == "channel")
            keeps->channel = true;
        else if (field == "acl")
            keeps->accessList = true;
        else if (field == "acl-mode")
            keeps->accessMode = true;
        else if (field == "password")
            keeps->password = true;
        else if (field == "firmware")
            keeps->firmware = true;
        else
            return false;
    }
    return true;
}

// A single character stands for its own code, so "2" gives 0x32 and not 2. Otherwise the text must
// be "0x" with one or two hex digits: "0x1F" gives 31. The used check rejects trailing junk such
// as "0x1g", and the catch turns stoul's exceptions into a plain failure.
bool ParseVersionByte(const std::string& text, std::uint8_t* byte) {
    if (text.size() == 1) {
        *byte = static_cast<std::uint8_t>(text[0]);
        return true;
    }
    if (text.size() >= 3 && text.size() <= 4 && text[0] == '0' &&
        (text[1] == 'x' || text[1] == 'X')) {
        try {
            std::size_t used = 0;
            const unsigned long v = std::stoul(text.substr(2), &used, 16);
            if (used != text.size() - 2 || v > 0xFF) return false;
            *byte = static_cast<std::uint8_t>(v);
            return true;
        } catch (...) {
            return false;
        }
    }
    return false;
}

// A result of -1 marks a character that is no hex digit; Unescape tests for it.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "\r", "\n" and "\xHH" (any byte: an escape sequence, bytes that are no
// UTF-8) as the bytes they stand for; any other backslash stays as it is.
std::string Unescape(const std::string& text) {
    std::string out;
    // "\x41b" gives "Ab". "\x4" at the end of the text, "\xg1" or "\t" is copied as written,
    // because both hex digits must be present and valid.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (text[i] == '\\' && (next == 'r' || next == 'n')) {
            out.push_back(next == 'r' ? '\r' : '\n');
            ++i;
        } else if (text[i] == '\\' && next == 'x' && i + 3 < text.size() &&
                   HexDigit(text[i + 2]) >= 0 && HexDigit(text[i + 3]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3])));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The two tables run in parallel: the index stored for a domain picks its inclusive channel range,
// e.g. France allows 10 to 13.
const char* const Domains[] = {"FCC", "IC", "ETSI", "Spain", "France", "MKK"};
constexpr int DomainChannels[][2] = {{1, 11}, {1, 11}, {1, 13}, {10, 11}, {10, 13}, {1, 14}};

} // namespace

// Keys are applied in order, and a repeated key's last value wins. The exceptions are fault and
// keeps, whose flags add up, and acl, which starts a new list. Index is the station's 0-based
// position and gives the N of its default name and MAC. why must be empty on entry.
bool ParseStation(const std::string& text, int index, StationSetup* setup, std::string* why) {
    const auto pairs = SplitPairs(text, why);
    // SplitPairs signals failure only through why, so this test depends on why starting empty.
    if (!why->empty()) return false;
    bool restartGiven = false;
    bool slowRestart = false;
    bool macGiven = false;
    // A station is the serial one unless a link key names interfaces.
    setup->links = {"serial"};
    for (const auto& [key, value] : pairs) {
        // The lambda sets the message from the current key and value and returns false, so each
        // check can end with return bad().
        const auto bad = [&, &key = key, &value = value] {
            *why = "bad station setting " + key + "=" + value;
            return false;
        };
        // n starts at zero for every key; the type names set it without ParseInt.
        long n = 0;
        if (key == "name") {
            // Log fields are separated by blanks, so a name with a blank would break the log's
            // columns.
            if (value.empty() || std::any_of(value.begin(), value.end(), [](char c) {
                    return std::isspace(static_cast<unsigned char>(c));
                }))
                return bad();
            setup->name = value;
        } else if (key == "link") {
            setup->links = SplitPlus(value);
            for (const auto& link : setup->links)
                if (link.empty()) return bad();
        } else if (key == "mac" || key == "addr") {
            // mac and addr are parsed the same way. Without an addr key, stationAddress is not set
            // here.
            const auto mac = ParseMac(value);
            if (!mac) return bad();
            if (key == "mac") {
                setup->mac = *mac;
                macGiven = true;
            } else {
                setup->stationAddress = *mac;
            }
        } else if (key == "commands-at") {
            if (value == "address")
                setup->commandAddress = CommandAddress::StationAddress;
            else if (value == "mac")
                setup->commandAddress = CommandAddress::Mac;
            else if (value == "both")
                setup->commandAddress = CommandAddress::Both;
            else if (value == "none")
                setup->commandAddress = CommandAddress::None;
            else if (value == "any")
                setup->commandAddress = CommandAddress::Any;
            else
                return bad();
        } else if (key == "manufacturer") {
            setup->manufacturer = Unescape(value);
        } else if (key == "product") {
            setup->product = Unescape(value);
        } else if (key == "model") {
            setup->model = Unescape(value);
        } else if (key == "upgraded-version") {
            // The bytes are stored only once both parse. find takes the first dot, so "2.1.3"
            // leaves "1.3", which fails. "2.0x05" gives '2' and 5.
            const auto dot = value.find('.');
            std::array<std::uint8_t, 2> bytes{};
            if (dot == std::string::npos || !ParseVersionByte(value.substr(0, dot), &bytes[0]) ||
                !ParseVersionByte(value.substr(dot + 1), &bytes[1]))
                return bad();
            setup->upgradedVersion = bytes;
        } else if (key == "version") {
            const auto dot = value.find('.');
            if (dot == std::string::npos ||
                !ParseVersionByte(value.substr(0, dot), &setup->version[0]) ||
                !ParseVersionByte(value.substr(dot + 1), &setup->version[1]))
                return bad();
        } else if (key == "type") {
            // Type 5 has no name and is taken only as a number.
            if (value == "Bss")
                n = 1;
            else if (value == "IBss")
                n = 2;
            else if (value == "AP")
                n = 3;
            else if (value == "Repeater")
                n = 4;
            else if (!ParseInt(value, 1, 5, &n))
                return bad();
            setup->settings.networkType = static_cast<int>(n);
        } else if (key == "essid") {
            const std::string essid = Unescape(value);
            // The 32-byte limit is counted after unescaping, so "\x41" counts as one byte.
            if (essid.size() > 32) return bad();
            setup->settings.essid = essid;
        } else if (key == "channel") {
            // Only the widest range is checked here. The domain's range is checked after all keys,
            // so channel and domain may come in either order.
            if (!ParseInt(value, 1, 14, &n)) return bad();
            setup->settings.channel = static_cast<int>(n);
        } else if (key == "domain") {
            // The domain name must match one entry exactly, case included; its index is stored.
            const auto found = std::find(std::begin(Domains), std::end(Domains), value);
            if (found == std::end(Domains)) return bad();
            setup->domain = static_cast<int>(found - std::begin(Domains));
        } else if (key == "password") {
            // The password is taken as written: it is not unescaped.
            if (value.empty() || value.size() > 10) return bad();
            setup->password = value;
        } else if (key == "acl") {
            // Each acl key replaces the earlier list. Empty parts are skipped, so "acl=" empties
            // it.
            setup->settings.accessList.clear();
            for (const auto& part : SplitPlus(value)) {
                if (part.empty()) continue;
                const auto mac = ParseMac(part);
                if (!mac) return bad();
                setup->settings.accessList.push_back(*mac);
            }
        } else if (key == "acl-max") {
            if (!ParseInt(value, 1, 500, &n)) return bad();
            setup->settings.accessListLimit = static_cast<std::size_t>(n);
        } else if (key == "acl-mode") {
            if (value != "include" && value != "exclude") return bad();
            setup->settings.includeMode = value == "include";
        } else if (key == "answer-ms") {
            if (!ParseInt(value, 0, 60000, &n)) return bad();
            setup->answerMs = static_cast<int>(n);
        } else if (key == "restart-ms") {
            if (!ParseInt(value, 0, 600000, &n)) return bad();
            setup->restartMs = static_cast<int>(n);
            restartGiven = true;
        } else if (key == "banner") {
            setup->banner = Unescape(value);
        } else if (key == "block-size") {
            if (!ParseInt(value, 1, 2048, &n)) return bad();
            setup->blockSize = static_cast<int>(n);
        } else if (key == "retry-ms") {
            if (!ParseInt(value, 1, 600000, &n)) return bad();
            setup->retryMs = static_cast<int>(n);
        } else if (key == "retries") {
            if (!ParseInt(value, 0, 1000, &n)) return bad();
            setup->maxRetries = static_cast<int>(n);
        } else if (key == "pace-ms") {
            if (!ParseInt(value, 0, 600000, &n)) return bad();
            setup->paceMs = static_cast<int>(n);
        } else if (key == "size-again-after") {
            if (!ParseInt(value, 1, 1000000, &n)) return bad();
            setup->sizeAgainAfter = static_cast<int>(n);
        } else if (key == "ask-past-end") {
            // The value must be at least 1; 0 is only the default left when the key is absent.
            if (!ParseInt(value, 1, 2048, &n)) return bad();
            setup->askPastEnd = static_cast<int>(n);
        } else if (key == "end-after") {
            // 0 is allowed here and means the end is reported right after accepting the upgrade.
            if (!ParseInt(value, 0, 1000000, &n)) return bad();
            setup->endAfter = static_cast<int>(n);
        } else if (key == "image-out") {
            if (value.empty()) return bad();
            setup->imageOut = value;
        } else if (key == "stall-after") {
            // A count given here is not negative, which counts as a stall even without
            // fault=stall.
            if (!ParseInt(value, 0, 1000000, &n)) return bad();
            setup->faults.stallAfterBlocks = static_cast<int>(n);
        } else if (key == "loss") {
            char* end = nullptr;
            const double share = std::strtod(value.c_str(), &end);
            // strtod also takes forms such as "5e-1". end must reach the string's end, and the
            // negated range test also rejects NaN, since every comparison with NaN is false.
            if (value.empty() || *end != '\0' || !(share >= 0.0 && share <= 1.0)) return bad();
            setup->loss = share;
        } else if (key == "seed") {
            // The ceiling is the nine-digit limit of ParseInt.
            if (!ParseInt(value, 0, 999999999, &n)) return bad();
            setup->lossSeed = static_cast<std::uint64_t>(n);
        } else if (key == "silent-to") {
            setup->silentTo = SplitPlus(value);
            for (const auto& command : setup->silentTo)
                if (command.empty()) return bad();
        } else if (key == "acl-text") {
            // Entries are kept as written apart from escapes. Empty parts stay as entries and
            // count toward acl-max.
            setup->settings.rawAccessEntries = SplitPlus(Unescape(value));
        } else if (key == "keeps") {
            if (!ParseKeptFields(value, &setup->keeps)) return bad();
        } else if (key == "fault") {
            // Each listed fault adds a flag; a later fault key does not clear an earlier one.
            for (const auto& fault : SplitPlus(value)) {
                Faults& f = setup->faults;
                if (fault == "silent")
                    f.silent = true;
                else if (fault == "truncated")
                    f.truncated = true;
                else if (fault == "bad-marker")
                    f.badMarker = true;
                else if (fault == "bad-slip")
                    f.badSlip = true;
                else if (fault == "long-text")
                    f.longText = true;
                else if (fault == "refuse-upgrade")
                    f.refuseUpgrade = true;
                else if (fault == "slow-restart")
                    slowRestart = true;
                else if (fault == "stall") {
                    // A count set earlier by stall-after stays; otherwise the stall comes after 2
                    // blocks.
                    if (f.stallAfterBlocks < 0) f.stallAfterBlocks = 2;
                } else {
                    *why = "unknown fault " + fault;
                    return false;
                }
            }
        } else {
            *why = "unknown station key " + key;
            return false;
        }
    }
    // slow-restart sets 15000 only when no restart-ms is given, whichever key comes first.
    if (slowRestart && !restartGiven) setup->restartMs = 15000;
    // The limit is checked after all keys, so acl-max may follow acl. Raw entries count too:
    // acl-max=1 with two addresses fails.
    if (setup->settings.accessList.size() + setup->settings.rawAccessEntries.size() >
        setup->settings.accessListLimit) {
        *why = "the access-control list holds more than acl-max addresses";
        return false;
    }
    // A station is serial only when its one link is "serial"; "serial+eth0" is refused below.
    const bool serial = setup->links.size() == 1 && setup->links[0] == "serial";
    if (!serial &&
        std::find(setup->links.begin(), setup->links.end(), "serial") != setup->links.end()) {
        *why = "a station is either the serial one or on interfaces, not both";
        return false;
    }
    // The third --station without a name key is named station3.
    if (setup->name.empty())
        setup->name = serial ? "serial" : "station" + std::to_string(index + 1);
    // The last byte of an Ethernet station's default MAC is index+1 cut to a byte.
    if (!macGiven)
        setup->mac = serial
                         ? Mac{0x01, 0x02, 0x01, 0x06, 0x03, 0x03}
                         : Mac{0x02, 0x4B, 0x53, 0x00, 0x00, static_cast<std::uint8_t>(index + 1)};
    const int channel = setup->settings.channel;
    // The check uses the final channel and domain, e.g. channel 12 under FCC (1 to 11) fails.
    if (channel < DomainChannels[setup->domain][0] || channel > DomainChannels[setup->domain][1]) {
        *why =
            "channel " + std::to_string(channel) + " is not allowed in " + Domains[setup->domain];
        return false;
    }
    return true;
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* why) {
    std::vector<std::string> stationTexts;
    // All arguments are read before any station is parsed, so --serial counts wherever it stands.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The next argument is taken whatever it is, so "--log --help" logs to a file named
        // --help.
        const auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *why = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--help" || arg == "-h") {
            options->help = true;
        } else if (arg == "--serial") {
            if (!value(&options->serialPath)) return false;
        } else if (arg == "--serial-speed") {
            long speed = 0;
            if (!value(&text)) return false;
            if (!ParseInt(text, 50, 4000000, &speed)) {
                *why = "bad --serial-speed " + text;
                return false;
            }
            options->serialSpeed = speed;
        } else if (arg == "--line-pacing") {
            options->linePacing = true;
        } else if (arg == "--wire-times") {
            options->wireTimes = true;
        } else if (arg == "--log") {
            if (!value(&options->logPath)) return false;
        } else if (arg == "--station") {
            if (!value(&text)) return false;
            stationTexts.push_back(text);
        } else {
            *why = "unknown option " + arg + " (see --help)";
            return false;
        }
    }
    // With --help set, no station is parsed or checked.
    if (options->help) return true;

    std::set<std::string> names;
    int serialStations = 0;
    for (std::size_t i = 0; i < stationTexts.size(); ++i) {
        StationSetup setup;
        if (!ParseStation(stationTexts[i], static_cast<int>(i), &setup, why)) return false;
        // Names must be unique across stations, including the default serial station added below.
        if (!names.insert(setup.name).second) {
            *why = "two stations named " + setup.name;
            return false;
        }
        // Testing the first link is enough, since ParseStation refuses a mix of serial and
        // interfaces.
        if (setup.links[0] == "serial") ++serialStations;
        options->stations.push_back(std::move(setup));
    }
    if (serialStations > 1) {
        *why = "only one station can be on the serial line";
        return false;
    }
    if (serialStations == 1 && options->serialPath.empty()) {
        *why = "a station is on the serial line but --serial is not given";
        return false;
    }
    if (serialStations == 0 && !options->serialPath.empty()) {
        StationSetup setup;
        // Empty text gives a serial station with every default, named serial, at the next index;
        // its result is not checked.
        ParseStation("", static_cast<int>(options->stations.size()), &setup, why);
        // A user station named serial on an interface clashes with the default serial station.
        if (names.count(setup.name)) {
            *why = "the default serial station's name serial is taken";
            return false;
        }
        options->stations.push_back(std::move(setup));
    }
    // This is reached only when neither --serial nor any --station is given.
    if (options->stations.empty()) {
        *why = "nothing to play: give --serial or --station (see --help)";
        return false;
    }
    return true;
}

} // namespace kestrel::sim
