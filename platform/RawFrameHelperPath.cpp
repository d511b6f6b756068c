/*
 * Derives the helper's path from this program's own executable path, read from /proc/self/exe,
 * with an exception for the build tree when KESTREL_BUILD_TREE is defined.
 */
#include "platform/RawFrameHelperPath.h"

#include <limits.h>
#include <unistd.h>

namespace kestrel {

namespace {

std::string RunningProgram() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminating NUL, so the length bounds the string. On failure, the empty
    // path leads to the fixed /usr/libexec location.
    if (length <= 0) return {};
    return std::string(path, static_cast<size_t>(length));
}

std::string Folder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool Inside(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() + 1 &&
           path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

} // namespace

std::string RawFrameHelperPathFor(const std::string& programPath) {
#ifdef KESTREL_BUILD_TREE
    if (Inside(programPath, KESTREL_BUILD_TREE)) return KESTREL_BUILD_HELPER;
#endif
    // A relative path would let the current folder choose the helper.
    if (programPath.empty() || programPath[0] != '/')
        return std::string("/usr/libexec/kestrel/") + RawFrameHelperName;
    const std::string prefix = Folder(Folder(programPath));
    // Goes two folders up from the program: /usr/bin/kestrel gives
    // /usr/libexec/kestrel/kestrel-rawframes. /bin/kestrel gives the prefix "/", which is dropped
    // to avoid a double slash.
    return (prefix == "/" ? std::string() : prefix) + "/libexec/kestrel/" + RawFrameHelperName;
}

std::string RawFrameHelperPath() {
    return RawFrameHelperPathFor(RunningProgram());
}

} // namespace kestrel
