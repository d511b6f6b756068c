/*
 * Reads a station's file as data in two passes. NestingDepth scans the raw text for depth without
 * parsing, and only text within MaxStateDepth reaches the parser, which runs without exceptions so
 * that every failure becomes a note. DepthOf measures a value that is already parsed, using an
 * explicit stack.
 */
#include "history/StateFile.h"

#include <utility>
#include <vector>

namespace kestrel::history {

// Brackets inside strings are skipped, so {"a":"[["} has depth 1. A closer at depth 0 is ignored,
// so depth never goes negative. The scan stops as soon as deepest passes limit, so the result is
// at most limit + 1. It does not check that the text is JSON.
int NestingDepth(const char* data, size_t size, int limit) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest && (deepest = depth) > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// A structured value counts its own level: a scalar is 0, {} is 1, and {"a":[1]} is 2. The root
// gives deepest 1, [1] gives 2, and the scalar 1 adds nothing.
int DepthOf(const nlohmann::json& value, int limit) {
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 0}};
    int deepest = 0;
    while (!pending.empty()) {
        const auto [at, depth] = pending.back();
        pending.pop_back();
        if (!at->is_structured()) continue;
        if (depth + 1 > deepest && (deepest = depth + 1) > limit) return deepest;
        for (const auto& item : *at)
            pending.emplace_back(&item, depth + 1);
    }
    return deepest;
}

StateRead ReadStateText(const char* data, size_t size) {
    StateRead read;
    // Text nested too deep is refused before parsing, so the parser never recurses past
    // MaxStateDepth levels.
    if (NestingDepth(data, size, MaxStateDepth) > MaxStateDepth) {
        read.note = "unreadable: nested deeper than " + std::to_string(MaxStateDepth) + " levels";
        return read;
    }
    // With exceptions off, a syntax error gives a discarded value instead of a throw.
    nlohmann::json state = nlohmann::json::parse(data, data + size, nullptr, false);
    if (state.is_discarded()) {
        read.note = "unreadable: not JSON";
    } else if (!state.is_object()) {
        read.note = "unreadable: not a JSON object";
    } else {
        read.state = std::move(state);
    }
    return read;
}

} // namespace kestrel::history
