// Reaching the current station of the table: its adapter opened for it (the
// serial link needs nothing), and its firmware information and configuration
// read into the current records, as the information dialog shows them.
#pragma once

namespace kestrel {

// Opens and filters the adapter of the current station's row with the start
// directory current, and drops what waits there. True on the serial link.
// False when the row's adapter is unknown or does not open, or its filter is
// refused ("Filter Error!", titled "Ethernet Card").
bool OpenStationLink();

// Closes the adapter again; nothing on the serial link.
void CloseStationLink();

// Clears and queries CurrentFirmwareInfo and CurrentConfig; the station
// address of CurrentConfig is the row's. A station that answered discovery
// from another address than the one it announces is asked there too when
// the announced one is silent. A silent station leaves zeros;
// CurrentConfig.answeredQueries says which configuration queries answered.
void ReadCurrentStation();
// Whether the last ReadCurrentStation had the station's firmware information
// answered (else CurrentFirmwareInfo holds zeros, not the station's values).
bool FirmwareInfoAnswered();

} // namespace kestrel
