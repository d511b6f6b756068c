// Where the raw-frame helper is: found from the running program's own file,
// never from the environment, so that no user can put a helper of their own
// in its place.
#pragma once

#include <string>

namespace kestrel {

constexpr const char* RawFrameHelperName = "kestrel-rawframes";

// For an installed program <prefix>/bin/<program>:
// <prefix>/libexec/kestrel/kestrel-rawframes. For a program of the build
// folder: that build's helper.
std::string RawFrameHelperPath();

// The same for a program at programPath (an absolute path).
std::string RawFrameHelperPathFor(const std::string& programPath);

} // namespace kestrel
