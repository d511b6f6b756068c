// kestrelctl's hold on the station it talks to: the station lock between
// programs, waited for up to --wait seconds. The program that holds the
// station is named once on standard error.
#pragma once

#include "cli/Outcome.h"
#include "platform/StationLock.h"
#include "station/StationRecords.h"

#include <string>

namespace kestrel::cli {

struct CommonOptions;

// The table's current station held for as long as this lives.
class HeldStation {
  public:
    // printJson: a command on one station prints its JSON document here when
    // the station stays busy (a command over many puts it in its summary).
    HeldStation(const CommonOptions& options, bool printJson);
    ~HeldStation();
    HeldStation(const HeldStation&) = delete;
    HeldStation& operator=(const HeldStation&) = delete;

    // ExitOk when held; ExitBusy when still busy; ExitFailure when no lock
    // could be taken.
    ExitCode Result() const { return result_; }
    // What apply and upgrade --all put in their summary: "in use by ...".
    const std::string& Why() const { return why_; }

  private:
    MacAddress address_{};
    ExitCode result_ = ExitFailure;
    std::string why_;
};

// With --json: the document of a command on one station whose serial port
// another program has open (the port was told busy on standard error).
void PrintSerialBusyJson(const CommonOptions& options);

} // namespace kestrel::cli
