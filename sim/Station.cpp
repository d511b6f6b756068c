/*
 * Interprets AT command lines from the serial line or from Ethernet command frames, and answers on
 * the link that carried each one. Two copies of the settings are kept: current_ is what commands
 * change and read back, and stored_ is what a restart brings back. OnFrame filters frames by
 * destination and loss, turns command frames into text for OnCommandLine, answers identity
 * requests, and passes transfer frames to the Upgrade it creates on an upgrade request. Changes
 * need an open password session; "AT&w" stores and restarts, and "ATz" restarts without storing.
 * The configured faults are applied in SendAnswer and SendStationFrame, just before anything
 * leaves.
 */
#include "sim/Station.h"

#include "sim/Frames.h"

#include <algorithm>
#include <cctype>

namespace kestrel::sim {

namespace {

// Indexed by setup_.domain in the same order as DomainChannels, so index 3 names "Spain", which
// allows channels 10 to 11.
const char* const DomainNames[] = {"FCC", "IC", "ETSI", "Spain", "France", "MKK"};
// Channels each regulatory domain allows, first and last.
constexpr int DomainChannels[][2] = {{1, 11}, {1, 11}, {1, 13}, {10, 11}, {10, 13}, {1, 14}};

// An ESSID longer than this between its quotes gets ERROR.
constexpr std::size_t MaxEssid = 32;
// The program sends passwords of at most ten characters; a longer one could
// never be used to open a session again.
constexpr std::size_t MaxPassword = 10;
// Widths that the longText fault pads the ESSID and address answers to.
constexpr std::size_t LongEssidAnswer = 100;
constexpr std::size_t LongAddressAnswer = 40;

const std::string Ok = "OK";
const std::string Error = "ERROR";

// A text shorter than the prefix never compares equal, so "+" does not start with "+++".
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Plain decimal digits only, no sign, no blanks; small numbers.
bool ParseNumber(const std::string& text, int* value) {
    // At most six digits, so the largest value is 999999 and v cannot overflow an int; "007"
    // parses as 7.
    if (text.empty() || text.size() > 6) return false;
    int v = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

// Exactly twelve hex digits, either case.
std::optional<Mac> ParseAccessEntry(const std::string& text) {
    // Only the length is checked here; which characters count as digits is left to ParseMac.
    if (text.size() != 12) return std::nullopt;
    return ParseMac(text);
}

// Removes only trailing CR and LF, in any mix, so "AT\r\n" becomes "AT"; a trailing blank stays,
// and "AT " then fails as an unknown command.
std::string StripLineEnd(const std::string& line) {
    std::string body = line;
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n'))
        body.pop_back();
    return body;
}

// Text at or beyond the width comes back unchanged; "kestrel" padded to 100 gains 93 X's.
std::string PadTo(std::string text, std::size_t width) {
    while (text.size() < width)
        text.push_back('X');
    return text;
}

// length is the size to log, which can differ from frame.size() when a link reports how many bytes
// it actually sent; the destination is read at offset 0 and the source at offset 6.
std::string FrameDetails(std::size_t length, const Bytes& frame) {
    return " len=" + std::to_string(length) + " dst=" + FormatMac(ReadMac(frame, 0)) +
           " src=" + FormatMac(ReadMac(frame, 6));
}

} // namespace

Station::Station(StationSetup setup, EventLoop& loop, Log& log)
    : setup_(std::move(setup)), loop_(loop), log_(log), current_(setup_.settings),
      stored_(setup_.settings), loss_(setup_.loss, setup_.lossSeed) {}

// ---------------------------------------------------------------- commands

void Station::OnCommandLine(Link& link, const std::string& line, const Mac& peer) {
    // The raw line, line end included, is logged before any check, so even input ignored during a
    // restart appears in the log.
    log_.Line(Name(), link.Name(), "rx", "command " + Quote(line));
    const std::string body = StripLineEnd(line);
    // Checked before Listening and as a prefix, so "+++" returns a serial line to command mode
    // even while restarting; on Ethernet it is dropped without an answer.
    if (StartsWith(body, "+++")) {
        if (link.IsSerial()) {
            link.EnterCommandMode();
            Note(link, "command-mode");
        }
        // Never answered: an answer here would be read as the next query's.
        return;
    }
    if (!Listening(link, "command")) return;

    const Answer answer = Execute(link, body);
    // Matched against the stripped body exactly, case included, so listing "AT" does not silence
    // "at".
    const bool silent =
        std::find(setup_.silentTo.begin(), setup_.silentTo.end(), body) != setup_.silentTo.end();
    if (answer.text && silent)
        Note(link, "withheld answer " + Quote(*answer.text + "\r\n") + " (silent-to)");
    else if (answer.text)
        SendAnswer(link, *answer.text, peer);
    // Storing must come before Restart, because Restart copies stored_ into current_; in the other
    // order an "AT&w" would lose its changes.
    if (answer.store) {
        StoreSettings(link);
        Note(link, "stored type=" + std::to_string(stored_.networkType) + " essid=" +
                       Quote(stored_.essid) + " channel=" + std::to_string(stored_.channel));
    }
    if (answer.restart) Restart(body);
}

bool Station::Listening(Link& link, const std::string& what) {
    // While restartMs has not run out, both command lines and frames are dropped with only a log
    // note.
    if (restarting_) {
        Note(link, "ignored " + what + " (restarting)");
        return false;
    }
    return true;
}

// Only the "AT" prefix ignores case; rest is matched case-sensitively, so "ati" answers the
// address but "ATI" gets ERROR. An empty line gets ERROR here.
Station::Answer Station::Execute(Link& link, const std::string& command) {
    if (command.size() < 2 || std::toupper(static_cast<unsigned char>(command[0])) != 'A' ||
        std::toupper(static_cast<unsigned char>(command[1])) != 'T')
        return {Error};
    const std::string rest = command.substr(2);
    int number = 0;

    // A bare "AT" is the only command that answers OK without doing anything.
    if (rest.empty()) return {Ok};
    // The Answer has no text, so nothing is sent back; the line is already in data mode when
    // OnCommandLine would answer.
    if (rest == "O") {
        if (!link.IsSerial()) return {Error};
        link.EnterDataMode();
        Note(link, "data-mode");
        return {};
    }
    // "AT&l" followed by digits is accepted and ignored; the number is not range-checked.
    if ((StartsWith(rest, "&l") || StartsWith(rest, "&L")) && ParseNumber(rest.substr(2), &number))
        return {Ok};
    if (rest == "i") return {AddressText()};
    if (rest == "n") return {NetworkTypeAnswer()};
    // "ATn" alone was answered above; digits set the type, 1 to 5, only inside a session.
    if (StartsWith(rest, "n") && ParseNumber(rest.substr(1), &number)) {
        if (!session_ || number < 1 || number > 5) return {Error};
        current_.networkType = number;
        return {Ok};
    }
    if (rest == "ESSID") return {EssidAnswer()};
    if (StartsWith(rest, "ESSID=")) {
        const std::string value = rest.substr(6);
        // The quotes are required and stripped: ESSID="home" stores home, and ESSID="" stores an
        // empty ESSID. Inner quotes are not checked.
        if (!session_ || value.size() < 2 || value.front() != '"' || value.back() != '"' ||
            value.size() - 2 > MaxEssid)
            return {Error};
        current_.essid = value.substr(1, value.size() - 2);
        return {Ok};
    }
    if (rest == "#c") return {std::to_string(current_.channel)};
    // With the default domain 2 (channels 1 to 13), "ATc=14" gets ERROR; "ATc=x" fails ParseNumber
    // and falls through to ERROR at the end.
    if (StartsWith(rest, "c=") && ParseNumber(rest.substr(2), &number)) {
        if (!session_ || !ChannelAllowed(number)) return {Error};
        current_.channel = number;
        return {Ok};
    }
    if (rest == "domain") return {DomainNames[setup_.domain]};
    if (rest == "&w") {
        if (!session_) return {Error};
        // OK is sent first, then the settings are stored, then the station restarts.
        return {Ok, true, true};
    }
    // No answer and no store, so changes since the last "AT&w" vanish in the restart.
    if (rest == "z") return {std::nullopt, true, false};
    if (StartsWith(rest, "#999=")) return ExecuteSession(rest.substr(5));
    if (StartsWith(rest, "#pw")) return ExecutePasswordChange(link, rest.substr(3));
    // Tested last, so "#999=" and "#pw" are never taken as access-control commands; any other rest
    // starting with "s" ends up here.
    if (StartsWith(rest, "s")) return ExecuteAccessControl(rest.substr(1));
    return {Error};
}

Station::Answer Station::ExecuteSession(const std::string& rest) {
    // "AT#999=0" ends a session, "AT#999=1/<password>" opens one, and anything else gets ERROR
    // without touching the session.
    if (rest == "0") {
        session_ = false;
        return {Ok};
    }
    if (StartsWith(rest, "1/")) {
        // A wrong password also ends a session that was open.
        session_ = rest.substr(2) == setup_.password;
        return {session_ ? Ok : Error};
    }
    return {Error};
}

Station::Answer Station::ExecutePasswordChange(Link& link, const std::string& rest) {
    // The form is "AT#pw<old>/<new>": with password admin, "AT#pwadmin/secret" makes the password
    // secret, while "AT#pwadmin" alone gets ERROR.
    const std::string oldPart = setup_.password + "/";
    if (!session_ || !StartsWith(rest, oldPart)) return {Error};
    const std::string newPassword = rest.substr(oldPart.size());
    // An empty or overlong password would lock every user out for good.
    if (newPassword.empty() || newPassword.size() > MaxPassword) return {Error};
    // The caller still sees OK, so it cannot tell that the password stayed the same.
    if (setup_.keeps.password) {
        Note(link, "password not taken (keeps=password)");
        return {Ok};
    }
    setup_.password = newPassword; // kept at once, across restarts
    return {Ok};
}

Station::Answer Station::ExecuteAccessControl(const std::string& rest) {
    // Changes go to current_ only; they survive a restart only after "AT&w".
    auto& list = current_.accessList;
    // "ATs" lists the entries, "ATsa" reads the include mode, and "ATsn" counts the entries.
    if (rest.empty()) return {AccessListAnswer()};
    if (rest == "a") return {current_.includeMode ? "1" : "0"};
    if (rest == "a1" || rest == "a0") {
        if (!session_) return {Error};
        current_.includeMode = rest == "a1";
        return {Ok};
    }
    // The count includes the raw entries, but the limit checked on "+" counts only the addresses.
    if (rest == "n") return {std::to_string(list.size() + current_.rawAccessEntries.size())};
    // rest is not empty here because that case was answered above.
    if (rest[0] == '+' || rest[0] == '-') {
        const auto address = ParseAccessEntry(rest.substr(1));
        if (!session_ || !address) return {Error};
        // Adding an address already listed, or removing one that is not listed, gets ERROR.
        const auto found = std::find(list.begin(), list.end(), *address);
        if (rest[0] == '+') {
            if (found != list.end() || list.size() >= current_.accessListLimit) return {Error};
            list.push_back(*address);
        } else {
            if (found == list.end()) return {Error};
            list.erase(found);
        }
        return {Ok};
    }
    return {Error};
}

// Type 5, and any other number, is answered as the bare number.
std::string Station::NetworkTypeAnswer() const {
    switch (current_.networkType) {
    case 1:
        return "Bss";
    case 2:
        return "IBss";
    case 3:
        return "Access Point";
    case 4:
        return "Repeater";
    default:
        return std::to_string(current_.networkType);
    }
}

std::string Station::AddressText() const {
    const std::string text = FormatMac(StationAddress());
    return setup_.faults.longText ? PadTo(text, LongAddressAnswer) : text;
}

std::string Station::EssidAnswer() const {
    return setup_.faults.longText ? PadTo(current_.essid, LongEssidAnswer) : current_.essid;
}

// Addresses come first, then raw entries, joined by CRLF with none at the end; an empty list
// answers empty text, which goes out as just "\r\n".
std::string Station::AccessListAnswer() const {
    std::string text;
    for (std::size_t i = 0; i < current_.accessList.size(); ++i) {
        if (i > 0) text += "\r\n";
        text += MacDigits(current_.accessList[i]);
    }
    for (const std::string& entry : current_.rawAccessEntries)
        text += (text.empty() ? "" : "\r\n") + entry;
    return text;
}

// Both ends are inclusive: MKK (index 5) allows 1 to 14.
bool Station::ChannelAllowed(int channel) const {
    return channel >= DomainChannels[setup_.domain][0] &&
           channel <= DomainChannels[setup_.domain][1];
}

// ------------------------------------------------------------------ sending

void Station::SendAnswer(Link& link, const std::string& text, const Mac& peer) {
    // The checks run in a fixed order: the silent fault, then line capacity, then serial text or
    // an Ethernet frame.
    std::string full = text + "\r\n";
    if (setup_.faults.silent) {
        Note(link, "withheld answer " + Quote(full) + " (silent)");
        return;
    }
    if (!link.CanSend()) {
        Note(link, "withheld answer " + Quote(full) + " (line speed)");
        return;
    }
    if (link.IsSerial()) {
        // Halving includes the line end, so "OK\r\n" goes out as "OK" with no line end.
        if (setup_.faults.truncated) full.resize(full.size() / 2);
        link.SendText(full);
        log_.Line(Name(), link.Name(), "tx", "answer " + Quote(full));
        return;
    }
    Bytes frame = NewFrame(CommandFrameSize, peer, setup_.mac, StationMarker, TypeCommandReply);
    // The text area holds 80 bytes; a long answer fills it all without a
    // terminating zero only when told to overrun its field.
    const std::size_t room = setup_.faults.longText ? CommandTextSize : CommandTextSize - 1;
    // Normally at most room bytes are copied, one less than the text area, so a longer answer is
    // cut there.
    const std::string inFrame = full.substr(0, std::min(full.size(), room));
    WriteText(frame, HeaderSize, inFrame.size(), inFrame);
    // With a delay, the silent, capacity and loss checks in SendStationFrame happen when the frame
    // leaves, not when it is queued.
    if (setup_.answerMs <= 0) {
        SendStationFrame(link, std::move(frame), "answer " + Quote(inFrame));
        return;
    }
    // Links live as long as the simulator, and so does the station.
    loop_.After(std::chrono::milliseconds(setup_.answerMs),
                [this, &link, frame = std::move(frame), event = "answer " + Quote(inFrame)] {
                    SendStationFrame(link, frame, event);
                });
}

// Used for every frame the station or its upgrade sends. Loss is drawn only for frames that pass
// the silent and capacity checks, and only on Ethernet.
void Station::SendStationFrame(Link& link, Bytes frame, const std::string& event) {
    if (setup_.faults.silent) {
        Note(link, "withheld " + event + " (silent)");
        return;
    }
    if (!link.CanSend()) {
        Note(link, "withheld " + event + " (line speed)");
        return;
    }
    if (!link.IsSerial() && Loses()) {
        Note(link, "lost tx " + event + FrameDetails(frame.size(), frame));
        return;
    }
    SendFlags flags;
    // Flips the lowest bit of byte 14; frames shorter than 16 bytes are left as they are.
    if (setup_.faults.badMarker && frame.size() >= 16) frame[14] ^= 0x01;
    if (setup_.faults.truncated) {
        // The cut keeps at least the header, and padding is turned off so the short length is what
        // goes out.
        frame.resize(std::max(HeaderSize, frame.size() / 2));
        flags.pad = false;
    }
    if (setup_.faults.badSlip) flags.closingEnd = false;
    const std::size_t sent = link.SendFrame(frame, flags);
    // The size logged is what the link reports as sent.
    log_.Line(Name(), link.Name(), "tx", event + FrameDetails(sent, frame));
}

// The station address goes at offset 18, then three text fields and two version bytes at 168 and
// 169.
void Station::SendIdentity(Link& link, const Mac& peer) {
    Bytes frame = NewFrame(IdentitySize, peer, setup_.mac, StationMarker, TypeIdentityReply);
    WriteMac(frame, 18, StationAddress());
    // Normally a value is cut to one byte less than its field, so the 16-byte model field takes at
    // most 15 characters; with longText the field is padded to its full width.
    const auto text = [&](std::size_t at, std::size_t width, const std::string& value) {
        if (setup_.faults.longText)
            WriteText(frame, at, width, PadTo(value, width));
        else
            WriteText(frame, at, width, value.substr(0, width - 1));
    };
    text(24, 64, setup_.manufacturer);
    text(88, 64, setup_.product);
    text(152, 16, setup_.model);
    frame[168] = setup_.version[0];
    frame[169] = setup_.version[1];
    SendStationFrame(link, std::move(frame), "identity-reply");
}

// ------------------------------------------------------------------- frames

bool Station::AcceptsFrameTo(const Link& link, const Mac& destination, std::uint16_t marker,
                             std::uint16_t type) const {
    // Identity requests are taken for the MAC or for broadcast, and Ethernet command frames follow
    // commandAddress. Everything else, including command frames on the serial line, needs the
    // station's own MAC.
    const bool toMac = destination == setup_.mac;
    if (marker == StationMarker && type == TypeIdentityRequest)
        return toMac || destination == BroadcastMac;
    if (marker == StationMarker && type == TypeCommand && !link.IsSerial()) {
        switch (setup_.commandAddress) {
        case CommandAddress::StationAddress:
            return destination == StationAddress();
        case CommandAddress::Mac:
            return toMac;
        case CommandAddress::Both:
            return toMac || destination == StationAddress();
        case CommandAddress::None:
            return false;
        case CommandAddress::Any:
            return true;
        }
    }
    return toMac;
}

void Station::OnFrame(Link& link, const Bytes& frame) {
    Header header;
    // Frames that fail the header read or carry another first marker are dropped without a log
    // line.
    if (!ReadHeader(frame, &header) || header.firstMarker != FirstMarker) return;
    const auto marker = header.secondMarker;
    const auto type = header.type;

    if (!AcceptsFrameTo(link, header.destination, marker, type)) {
        // Used only to choose whether a rejected frame is worth logging.
        const bool toUs = header.destination == setup_.mac ||
                          header.destination == StationAddress() ||
                          header.destination == BroadcastMac;
        // On a shared interface most frames are for the other stations; on
        // the serial line every frame is meant for this one.
        if (link.IsSerial() || (toUs && type == TypeCommand))
            Note(link, "ignored frame marker=" + std::to_string(marker) +
                           " type=" + std::to_string(type) + FrameDetails(frame.size(), frame));
        return;
    }
    // Serial bytes are lost on the line itself (SerialLine).
    if (!link.IsSerial() && Loses()) {
        Note(link, "lost rx frame marker=" + std::to_string(marker) +
                       " type=" + std::to_string(type) + FrameDetails(frame.size(), frame));
        return;
    }

    if (marker == StationMarker && type == TypeCommand) {
        std::string text;
        // The command text runs from the header to the first zero byte or to CommandFrameSize,
        // whichever comes first; a frame with no zero gives the whole area.
        for (std::size_t i = HeaderSize; i < std::min(frame.size(), CommandFrameSize); ++i) {
            if (frame[i] == 0) break;
            text.push_back(static_cast<char>(frame[i]));
        }
        OnCommandLine(link, text, header.source);
        return;
    }

    // Frames are logged before Listening, so frames that arrive during a restart still show in the
    // log.
    std::string event;
    if (marker == StationMarker && type == TypeIdentityRequest)
        event = "identity-request";
    else if (marker == StationMarker && type == TypeUpgradeRequest)
        event = "upgrade-request";
    else if (marker == TransferMarker && type == TypeSizeReply)
        event = "size-reply size=" + std::to_string(ReadU32(frame, 18));
    else if (marker == TransferMarker && type == TypeBlockReply)
        event = "block-reply offset=" + std::to_string(ReadU32(frame, 18)) +
                " length=" + std::to_string(static_cast<std::int16_t>(ReadU16(frame, 22)));
    else if (marker == TransferMarker && type == TypeTransferEnd)
        event = "transfer-end-ack value=" + std::to_string(ReadU16(frame, 18));
    else
        event = "frame marker=" + std::to_string(marker) + " type=" + std::to_string(type);
    log_.Line(Name(), link.Name(), "rx", event + FrameDetails(frame.size(), frame));
    if (!Listening(link, "frame")) return;

    if (marker == StationMarker && type == TypeIdentityRequest) {
        SendIdentity(link, header.source);
    } else if (marker == StationMarker && type == TypeUpgradeRequest) {
        OnUpgradeRequest(link, header.source);
    } else if (marker == TransferMarker) {
        // Transfer frames are taken only from the link that asked for the running upgrade; those
        // on other links are ignored.
        if (upgrade_ && upgradeLink_ == &link) {
            upgrade_->OnTransferFrame(frame);
            // keeps.firmware is tested first, so when it is set an upgradedVersion is never
            // applied.
            if (upgrade_->Finished() && setup_.keeps.firmware) {
                // A flash that did not take: the old firmware starts again.
                Note(link, "not stored firmware (keeps)");
                Restart("upgrade");
            } else if (upgrade_->Finished() && setup_.upgradedVersion) {
                setup_.version[0] = (*setup_.upgradedVersion)[0];
                setup_.version[1] = (*setup_.upgradedVersion)[1];
                Restart("upgrade");
            }
        } else
            Note(link, "ignored transfer frame (no upgrade running)");
    } else {
        Note(link, "ignored frame (unknown type)");
    }
}

void Station::OnUpgradeRequest(Link& link, const Mac& peer) {
    // Byte 18 is 1 to refuse and 0 to accept. Any running upgrade is dropped before answering, so
    // a second request starts over.
    Bytes answer = NewFrame(HeaderSize + 1, peer, setup_.mac, StationMarker, TypeUpgradeAnswer);
    const bool refuse = setup_.faults.refuseUpgrade;
    answer[18] = refuse ? 1 : 0;
    upgrade_.reset();
    SendStationFrame(link, std::move(answer),
                     std::string("upgrade-answer status=") + (refuse ? "1" : "0"));
    // A silent station starts no upgrade, even though its answer was withheld.
    if (refuse || setup_.faults.silent) return;

    UpgradeSettings settings;
    settings.blockSize = setup_.blockSize;
    settings.retryMs = setup_.retryMs;
    settings.paceMs = setup_.paceMs;
    settings.maxRetries = setup_.maxRetries;
    settings.stallAfterBlocks = setup_.faults.stallAfterBlocks;
    settings.sizeAgainAfter = setup_.sizeAgainAfter;
    settings.askPastEnd = setup_.askPastEnd;
    settings.endAfterBlocks = setup_.endAfter;
    settings.imageOut = setup_.imageOut;
    // Set before Begin so that replies to the first request are matched to this link.
    upgradeLink_ = &link;
    // The callbacks go through SendStationFrame and Note, so the station's faults and loss apply
    // to upgrade frames as well.
    upgrade_ = std::make_unique<Upgrade>(
        loop_, settings, setup_.mac, peer,
        [this, &link](const Bytes& frame, const std::string& event) {
            SendStationFrame(link, frame, event);
        },
        [this, &link](const std::string& event) { Note(link, event); });
    upgrade_->Begin();
}

// ------------------------------------------------------------------ restart

void Station::StoreSettings(Link& link) {
    // The store takes every current value, then keep copies the old value back into each field the
    // station does not keep.
    const Settings old = stored_;
    stored_ = current_;
    const KeptFields& keeps = setup_.keeps;
    std::string kept;
    // field is a pointer to a member of Settings; with essid and channel kept, the note reads "not
    // stored essid+channel (keeps)".
    const auto keep = [&](bool notKept, auto field, const char* name) {
        if (!notKept) return;
        stored_.*field = old.*field;
        kept += kept.empty() ? name : std::string("+") + name;
    };
    keep(keeps.networkType, &Settings::networkType, "type");
    keep(keeps.essid, &Settings::essid, "essid");
    keep(keeps.channel, &Settings::channel, "channel");
    keep(keeps.accessMode, &Settings::includeMode, "acl-mode");
    keep(keeps.accessList, &Settings::accessList, "acl");
    if (!kept.empty()) Note(link, "not stored " + kept + " (keeps)");
}

void Station::Restart(const std::string& why) {
    // A restart ends the session, brings back the stored settings and drops any upgrade.
    session_ = false;
    current_ = stored_;
    upgrade_.reset();
    upgradeLink_ = nullptr;
    restarting_ = true;
    for (Link* link : links_) {
        link->StationRestarted();
        Note(*link,
             "restart after " + Quote(why) + " silent-ms=" + std::to_string(setup_.restartMs));
    }
    // The station stays deaf until this timer fires; the banner then goes only to serial links,
    // only when it is not empty and the station is not silent.
    loop_.After(std::chrono::milliseconds(setup_.restartMs), [this] {
        restarting_ = false;
        for (Link* link : links_) {
            Note(*link, "ready");
            if (!link->IsSerial() || setup_.banner.empty() || setup_.faults.silent) continue;
            if (!link->CanSend()) {
                Note(*link, "withheld banner (line speed)");
                continue;
            }
            link->SendText(setup_.banner);
            log_.Line(Name(), link->Name(), "tx", "banner " + Quote(setup_.banner));
        }
    });
}

} // namespace kestrel::sim
