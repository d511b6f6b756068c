// A file replaced whole or not at all: its readers (node_exporter reading its
// textfile folder at any moment) see the old text or the new, never a part.
#pragma once

#include <string>
#include <sys/types.h>

namespace kestrel {

// Writes text to a temporary file in the folder of the file path names, then
// renames it over that file. A symbolic link is followed to the file it names,
// so that the link stays (a textfile folder may hold a link to a file the
// writer owns). False, with why, when anything fails; the file is then as it
// was and no temporary file is left.
bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode,
                         std::string& why);

} // namespace kestrel
