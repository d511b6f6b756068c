// A station's file as the history holds it, read as data: whoever can commit
// to a repository that is read can put anything in it, so the nesting is
// bounded before the text is parsed, and a file that is not a JSON object of
// bounded depth is an unreadable record with a note saying why, never a
// crash.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace kestrel::history {

// Far above what a station's file holds (three levels: access.list's items).
constexpr int MaxStateDepth = 64;

struct StateRead {
    nlohmann::json state; // an object; null when unreadable
    std::string note;     // why it is unreadable; empty when it was read
};

StateRead ReadStateText(const char* data, size_t size);

// How deep the text's arrays and objects nest, counted without parsing
// (strings skipped), stopping once past limit.
int NestingDepth(const char* data, size_t size, int limit);

// How deep a value nests, without recursion (a value of any depth).
int DepthOf(const nlohmann::json& value, int limit);

} // namespace kestrel::history
