// What the window records in the configuration history of its writes, as
// "written by kestrel COMMAND (PERSON)": built from what it wrote over the
// history's last record of the station, since the window asks the station
// nothing for its record. A write the window did not read back (Modify, the
// access-control editor, the password dialog) is marked so: a later read
// that differs finds it not held. Nothing here holds a Qt type.
#pragma once

#include "station/AccessControl.h"
#include "station/StationRecords.h"

namespace kestrel {

// Modify: type, ESSID and channel as written.
void RecordWindowModify(const StationConfig& written);
// The access-control editor's OK: the mode and the list it stored.
void RecordWindowAccessEdit(AccessMode mode, const TAccessTable& table);
// The password dialog: that the password changed, never the password.
void RecordWindowPasswordChange();
// The upgrade dialog: the firmware version the station reported after it.
void RecordWindowUpgrade(const FirmwareInfo& after);

} // namespace kestrel
