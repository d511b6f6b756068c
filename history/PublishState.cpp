/*
 * Finds a history's git folder and keeps the publishing state as a small JSON file inside it.
 * ReadPublishState resets the state and fills each field from the file, using a default when a key
 * is missing or has the wrong type. WritePublishState writes the same keys back atomically, so the
 * state survives from one run to the next.
 */
#include "history/PublishState.h"

#include "platform/AtomicFile.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>

namespace kestrel::history {

using nlohmann::json;

namespace {

constexpr const char* StateName = "kestrel-publish.json";
constexpr size_t MaxStateBytes = 64 * 1024;

// lstat does not follow links, so a link that points to a folder does not count as one.
bool IsFolder(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<bool> OptionalBool(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

int64_t Seconds(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<int64_t>() : 0;
}

std::string Text(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

} // namespace

std::string GitFolderOf(const std::string& folder) {
    if (IsFolder(folder + "/.git")) return folder + "/.git";
    // A bare repository has no .git folder; its objects and refs sit in the folder itself.
    if (IsFolder(folder + "/objects") && IsFolder(folder + "/refs")) return folder; // bare
    return {};
}

bool ReadPublishState(const std::string& gitFolder, PublishState& state, std::string& why) {
    state = {};
    const std::string path = gitFolder + "/" + StateName;
    std::string text;
    struct stat status {};
    // Only a missing file counts as the empty state; any other lstat failure is left for
    // ReadPlainFile to report.
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return true;
    if (!ReadPlainFile(path, MaxStateBytes, text, why)) return false;
    // Parsing without exceptions gives a discarded value for bad JSON, which fails the object test
    // below.
    const json object = json::parse(text, nullptr, false);
    if (!object.is_object()) {
        why = path + " is not the publishing state kestrelctl writes";
        return false;
    }
    state.remote = Text(object, "remote");
    state.pushed = Text(object, "pushed");
    state.pushSuccess = OptionalBool(object, "push_success");
    state.lastPushSuccess = Seconds(object, "last_push_success");
    state.announced = Text(object, "announced");
    state.announceSuccess = OptionalBool(object, "announce_success");
    state.lastAnnounceSuccess = Seconds(object, "last_announce_success");
    return true;
}

bool WritePublishState(const std::string& gitFolder, const PublishState& state, std::string& why) {
    json object = {{"remote", state.remote},
                   {"pushed", state.pushed},
                   {"announced", state.announced},
                   {"last_push_success", state.lastPushSuccess},
                   {"last_announce_success", state.lastAnnounceSuccess}};
    // The keys are written only when set, so a state that has never pushed or announced reads back
    // as nullopt, not as false.
    if (state.pushSuccess) object["push_success"] = *state.pushSuccess;
    if (state.announceSuccess) object["announce_success"] = *state.announceSuccess;
    // Invalid UTF-8 in a text is replaced rather than thrown on, and mode 0600 keeps the file to
    // its owner.
    return WriteFileAtomically(gitFolder + "/" + StateName,
                               object.dump(2, ' ', false, json::error_handler_t::replace) + "\n",
                               0600, why);
}

} // namespace kestrel::history
