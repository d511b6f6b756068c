// A file replaced whole or not at all: its readers (node_exporter reading its
// textfile folder at any moment) see the old text or the new, never a part.
// What root writes never goes through a path another user can change.
#pragma once

#include <string>
#include <sys/types.h>
#include <time.h>

namespace kestrel {

// Writes text to a temporary file (made new, O_EXCL) in the folder of the
// file path names, then renames it over that file in that same folder. The
// folder is opened without following any symbolic link on the way, and a
// file that is a symbolic link (or anything but a plain file) is refused,
// never followed. Run by root, a folder that another user could write is
// refused; a sticky one is taken only where the file is missing or root's
// own. modified, when given, becomes the file's modification time. False,
// with why, when anything fails or is refused; the file is then as it was
// and no temporary file is left.
bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode,
                         std::string& why, const struct timespec* modified = nullptr);

// Reads a plain file of at most maxBytes, opened without following any
// symbolic link (nor the file itself, if it is one), with one name only. Its
// modification time goes to modified when asked for.
bool ReadPlainFile(const std::string& path, size_t maxBytes, std::string& text, std::string& why,
                   struct timespec* modified = nullptr);

// Opens the folder of path without following symbolic links; name gets the
// last part of path. As WriteFileAtomically refuses, with the same words.
// -1 with why on failure; else a descriptor the caller closes.
int OpenFolderOfOutput(const std::string& path, std::string& name, std::string& why);

} // namespace kestrel
