// The record of one write to one station, as a front end gives it and as
// the history's recorder takes it: what the station held before (as read),
// what the write left, and who asked. The person is named by the uid the
// kernel gives for the writer; what the writer claims (a sudo user, an
// Ansible controller's user and play) is believed from root alone, and from
// anyone else only quoted beside their own login.
#pragma once

#include "history/History.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <string>

namespace kestrel::history {

// What a writer says about the person behind it.
struct Claim {
    std::string sudoUser;       // SUDO_USER
    std::string controllerUser; // the Ansible controller's user
    std::string play;           // the Ansible play
};

struct WriteRecord {
    std::string frontEnd = "kestrelctl"; // "kestrel" for the window
    std::string command;                 // "set", "Modify", ...
    std::string station;                 // "02-00-00-0C-00-01"
    // The station as read before the write (a whole entry), null when the
    // writer did not read it whole.
    nlohmann::json before;
    // What the write left: a whole entry, or (patch) only the fields it
    // wrote, taken over the history's last record of the station.
    nlohmann::json after = nlohmann::json::object();
    bool patch = false;
    bool readBack = true; // false: the station was not read after the write
    std::string note;     // "password changed"
    Claim claim;
};

// The claim of this process's environment (SUDO_USER, KESTREL_ANSIBLE_USER,
// KESTREL_ANSIBLE_PLAY).
Claim ClaimOfEnvironment();

// The login of a uid ("uid 1234" when it has none).
std::string LoginOf(uid_t uid);

// The person to record for a writer whose uid the kernel gave:
// "alice via sudo", "alice via Ansible play Site" for root; for another
// user their login, with what they claimed quoted ("bob, claiming alice via
// sudo").
std::string PersonOf(uid_t uid, const Claim& claim);

// An entry with the fields a write asked (access merged into access).
nlohmann::json MergeWritten(const nlohmann::json& before, const nlohmann::json& written);

// Commits the write as person's: the read before (first seen, or changed
// outside when it differs from the history), then the write. A patch over a
// station the history has no record of records nothing (true, commits 0).
bool CommitWrite(History& history, const WriteRecord& record, const std::string& person,
                 int& commits, std::string& why);

// The record as it travels to the recorder, and back. Parse refuses (false
// with why) anything but one bounded record: a document over
// MaxRecordBytes, nested deeper than a station's entry, or of another shape.
constexpr size_t MaxRecordBytes = 256 * 1024;
std::string WriteRecordText(const WriteRecord& record);
bool ParseWriteRecord(const std::string& text, WriteRecord& record, std::string& why);

} // namespace kestrel::history
