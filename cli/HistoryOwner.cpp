/*
 * Stats the repository folder and its .git folder, collecting each owner that is not the effective
 * user and each group given write permission, then joins their names into one phrase. Users come
 * first, then groups, each in id order.
 */
#include "cli/HistoryOwner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace kestrel::cli {

namespace {

std::string UserName(uid_t uid) {
    // With no password database entry the numeric id stands in, as in "uid 1001".
    if (const passwd* entry = ::getpwuid(uid); entry && entry->pw_name) return entry->pw_name;
    return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    if (const group* entry = ::getgrgid(gid); entry && entry->gr_name) return entry->gr_name;
    return "gid " + std::to_string(gid);
}

} // namespace

HistoryOwners OwnersOfHistory(const std::string& folder) {
    std::set<uid_t> users;
    std::set<gid_t> groups;
    for (const std::string& path : {folder, folder + "/.git"}) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) continue;
        if (status.st_uid != ::geteuid()) users.insert(status.st_uid);
        if ((status.st_mode & S_IWGRP) != 0) groups.insert(status.st_gid);
    }
    HistoryOwners owners;
    owners.foreign = !users.empty() || !groups.empty();
    std::vector<std::string> names;
    for (const uid_t uid : users)
        names.push_back(UserName(uid));
    for (const gid_t gid : groups)
        names.push_back("the members of group " + GroupName(gid));
    for (size_t k = 0; k < names.size(); ++k)
        owners.names += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
    return owners;
}

} // namespace kestrel::cli
