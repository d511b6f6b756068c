// What kestrelctl prints of texts that came from outside (a station's bytes,
// a worker's line): a terminal is shown no control character and a JSON
// document is always valid UTF-8, whatever the bytes were.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kestrel::cli {

// A UTF-8 text as a terminal may show it: control characters (C0, DEL, C1)
// and bytes that are no UTF-8 as "\xHH", the rest as it is.
std::string TerminalText(std::string_view utf8);

// A station's Latin-1 text for a terminal.
std::string TerminalTextOfLatin1(std::string_view latin1);

// The document as kestrelctl prints it (indented by 2, -1: one line): a text
// that is no UTF-8 has its bad bytes replaced instead of ending the program,
// and every control character is escaped.
std::string JsonDocument(const nlohmann::json& document, int indent = 2);

} // namespace kestrel::cli
