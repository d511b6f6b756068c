// The station lock file: taken by one holder at a time, naming it to the
// next, never followed through a link or into something that is no file.
#include "platform/StationLock.h"
#include "station/StationLocking.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>

#include <functional>
#include <grp.h>
#include <sys/mount.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <new>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrel {
namespace {

class StationLockFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrel-lock-unit-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        // Made on demand below the given folder.
        folder_ = dir_ + "/locks";
        ::setenv("KESTREL_LOCK_DIR", folder_.c_str(), 1);
    }
    void TearDown() override { test::RunCommand("rm -rf '" + dir_ + "'"); }
    std::string ReadLockFile(const std::string& name) const {
        std::ifstream in(folder_ + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool Exists(const std::string& name) const {
        struct stat status {};
        return ::lstat((folder_ + "/" + name).c_str(), &status) == 0;
    }
    int FilesInFolder() const {
        int files = 0;
        if (DIR* dir = ::opendir(folder_.c_str())) {
            while (const dirent* entry = ::readdir(dir))
                files += entry->d_name[0] != '.';
            ::closedir(dir);
        }
        return files;
    }

    std::string dir_, folder_;
};

TEST_F(StationLockFolder, one_holder_at_a_time_and_the_next_one_hears_its_name) {
    StationLock first;
    ASSERT_EQ(first.TryTake("a.lock"), StationLock::State::Taken) << first.Error();
    struct stat folder {};
    ASSERT_EQ(::stat(folder_.c_str(), &folder), 0);
    // Made for root alone here (under KESTREL_LOCK_DIR), never open to others.
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_mode & 0007, 0u);
    EXPECT_EQ(ReadLockFile("a.lock"),
              std::string(program_invocation_short_name) + " " + std::to_string(::getpid()) + "\n");

    StationLock second;
    EXPECT_EQ(second.TryTake("a.lock"), StationLock::State::Busy);
    EXPECT_EQ(second.Holder().pid, ::getpid());
    EXPECT_EQ(second.Holder().program, program_invocation_short_name);
    // Another station's lock is free all the while.
    StationLock other;
    EXPECT_EQ(other.TryTake("b.lock"), StationLock::State::Taken);

    first.Release();
    EXPECT_FALSE(Exists("a.lock"));
    EXPECT_EQ(second.TryTake("a.lock"), StationLock::State::Taken);
}

TEST_F(StationLockFolder, a_link_or_a_pipe_in_the_lock_files_place_is_refused_untouched) {
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    const std::string target = dir_ + "/precious";
    std::ofstream(target) << "keep me\n";
    ASSERT_EQ(::symlink(target.c_str(), (folder_ + "/link.lock").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder_ + "/pipe.lock").c_str(), 0666), 0);
    for (const char* name : {"link.lock", "pipe.lock"}) {
        StationLock lock;
        EXPECT_EQ(lock.TryTake(name), StationLock::State::Failed) << name;
        EXPECT_NE(lock.Error().find(name), std::string::npos) << lock.Error();
    }
    std::ifstream in(target);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
}

// The threads of a scan read their stations at once: whichever of them makes
// the missing folder, every one takes its own station's lock.
TEST_F(StationLockFolder, threads_that_find_the_folder_missing_at_once_all_take_their_locks) {
    constexpr int Threads = 8;
    for (int round = 0; round < 40; ++round) {
        test::RunCommand("rm -rf '" + folder_ + "'");
        std::atomic<int> ready{0};
        std::vector<std::string> errors(Threads);
        std::vector<std::thread> threads;
        for (int n = 0; n < Threads; ++n)
            threads.emplace_back([&, n] {
                ++ready;
                while (ready < Threads) {
                }
                StationLock lock;
                if (lock.TryTake(std::to_string(n) + ".lock") != StationLock::State::Taken)
                    errors[n] = lock.Error().empty() ? "busy" : lock.Error();
            });
        for (std::thread& thread : threads)
            thread.join();
        for (int n = 0; n < Threads; ++n)
            ASSERT_EQ(errors[n], "") << "round " << round << ", thread " << n;
    }
}

// A folder or file that anyone outside the folder's group could have put
// there, or could reach, is refused with what is wrong and how to mend it;
// nothing in it is changed.
TEST_F(StationLockFolder, a_folder_or_file_others_could_reach_is_refused_saying_how_to_mend_it) {
    const std::string makeFolder = "rm -rf " + folder_ + " && mkdir -m 0700 " + folder_ +
                                   " && install -m 0660 -g kestrel /dev/null " + folder_ +
                                   "/.guard && chgrp kestrel " + folder_ + " && chmod 3770 " +
                                   folder_;
    const std::string mendFolder = "As root, make it anew: " + makeFolder;
    const std::string mendGuard = "As root, make the folder anew: " + makeFolder;
    const std::string mendFile = "As root, remove it: rm -rf " + folder_ + "/a.lock";
    const struct {
        const char* name;
        const char* setUp; // shell, with F the folder
        std::string fault;
        std::string mend;
    } cases[] = {
        {"shared folder", "mkdir -m 1777 F", "is writable by every user (mode 1777)", mendFolder},
        {"folder of a user", "mkdir -m 0700 F && chown 60001 F",
         "belongs to user 60001, not to root", mendFolder},
        {"link to a folder", "mkdir -m 0700 F.real && ln -s F.real F", "is a symbolic link",
         mendFolder},
        {"hard link",
         "mkdir -m 0700 F && touch F.other && chmod 0600 F.other && ln F.other F/a.lock",
         "has 2 names (a hard link to another file)", mendFile},
        {"file open to all", "mkdir -m 0700 F && touch F/a.lock && chmod 0644 F/a.lock",
         "is open to every user (mode 0644)", mendFile},
        {"file of an outsider",
         "mkdir -m 0700 F && touch F/a.lock && chmod 0600 F/a.lock && "
         "chown 60001 F/a.lock",
         "belongs to user 60001, who is not a member of the folder's group", mendFile},
        {"file of another group",
         "mkdir -m 0700 F && touch F/a.lock && chmod 0640 F/a.lock && "
         "chgrp 60001 F/a.lock",
         "is not of the folder's group", mendFile},
        {"folder in the file's place", "mkdir -m 0700 F F/a.lock", "is not a plain file", mendFile},
        {"folder its group may write, without the sticky bit", "mkdir -m 0700 F && chmod 2770 F",
         "lets its group rename and remove each other's locks (mode 2770, without the sticky bit)",
         mendFolder},
        // A guard its maker could rename: the maker's held bytes would go with it.
        {"guard of another user",
         "mkdir -m 0700 F && touch F/.guard && chmod 0660 F/.guard && chown 60001 F/.guard",
         "/.guard belongs to user 60001, not to root as its folder does", mendGuard},
        {"guard that is a link", "mkdir -m 0700 F && ln -s /etc/passwd F/.guard",
         "/.guard is a symbolic link", mendGuard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RunCommand("rm -rf '" + folder_ + "' '" + folder_ + ".real' '" + folder_ + ".other'");
        std::string setUp = c.setUp;
        // The folder's own name may hold an F: the search goes on after it.
        const std::string quoted = "'" + folder_ + "'";
        for (size_t at = 0; (at = setUp.find('F', at)) != std::string::npos; at += quoted.size())
            setUp.replace(at, 1, quoted);
        ASSERT_EQ(test::RunCommand(setUp), 0) << setUp;
        StationLock lock;
        EXPECT_EQ(lock.TryTake("a.lock"), StationLock::State::Failed);
        EXPECT_NE(lock.Error().find(c.fault), std::string::npos) << lock.Error();
        EXPECT_NE(lock.Error().find("nothing was sent to the station. " + c.mend),
                  std::string::npos)
            << lock.Error();
        EXPECT_FALSE(lock.Denied());
        EXPECT_FALSE(lock.Held());
        // The lock file taken before the guard was refused is not left behind.
        if (c.mend == mendGuard) {
            EXPECT_FALSE(Exists("a.lock"));
        }
    }
}

// A member may rename a lock file of the member's own that one of the
// member's programs holds: the name is then free, yet the station is not,
// since the holder still holds the station's byte of the guard, a file no
// member can rename. The next taker waits for the holder to let go.
TEST_F(StationLockFolder, a_holder_whose_lock_file_was_renamed_still_holds_the_station) {
    StationLock first;
    ASSERT_EQ(first.TryTake("02-4B-53-00-02-01.lock"), StationLock::State::Taken) << first.Error();
    const std::string path = folder_ + "/02-4B-53-00-02-01.lock";
    ASSERT_EQ(::rename(path.c_str(), (folder_ + "/moved").c_str()), 0);
    StationLock second;
    EXPECT_EQ(second.TryTake("02-4B-53-00-02-01.lock"), StationLock::State::Busy);
    EXPECT_EQ(second.Holder().Text(), "another program");
    EXPECT_FALSE(second.Held());
    // The taker's own file went with its try; the renamed one stays its maker's.
    EXPECT_FALSE(Exists("02-4B-53-00-02-01.lock"));
    EXPECT_TRUE(Exists("moved"));
    // Another station, however near its address, is free.
    StationLock other;
    EXPECT_EQ(other.TryTake("02-4B-53-00-02-02.lock"), StationLock::State::Taken) << other.Error();
    first.Release();
    EXPECT_EQ(second.TryTake("02-4B-53-00-02-01.lock"), StationLock::State::Taken)
        << second.Error();
}

// A lock file that someone else made (one whose holder ended without letting
// go) is flocked as it is: the holder's name goes only into a file this
// program made. Its holder removes it all the same.
TEST_F(StationLockFolder, a_lock_file_made_by_another_keeps_its_text_until_its_holder_removes_it) {
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    std::ofstream(folder_ + "/a.lock") << "kestrelctl 4242\n";
    ::chmod((folder_ + "/a.lock").c_str(), 0640);
    StationLock lock;
    ASSERT_EQ(lock.TryTake("a.lock"), StationLock::State::Taken) << lock.Error();
    EXPECT_EQ(ReadLockFile("a.lock"), "kestrelctl 4242\n");
    lock.Release();
    EXPECT_FALSE(Exists("a.lock"));
    // One this program made is its own to write, and is made for the group.
    ASSERT_EQ(lock.TryTake("b.lock"), StationLock::State::Taken) << lock.Error();
    struct stat made {};
    ASSERT_EQ(::stat((folder_ + "/b.lock").c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0640u);
    EXPECT_NE(ReadLockFile("b.lock"), "");
}

// Every station ever locked would otherwise leave a file until the next boot.
TEST_F(StationLockFolder, locks_let_go_of_leave_the_folder_empty) {
    LockHolder holder;
    std::string error;
    for (int n = 0; n < 300; ++n) {
        const MacAddress station{
            0x02, 0, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        ASSERT_EQ(HoldStationLock(station, 0, {}, holder, error), StationLock::State::Taken)
            << error;
    }
    EXPECT_EQ(FilesInFolder(), 300);
    for (int n = 0; n < 300; ++n)
        LetGoOfStationLock({0x02, 0, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    EXPECT_EQ(FilesInFolder(), 0);

    // A name that no longer leads to the holder's file is not the holder's
    // to remove.
    StationLock lock;
    ASSERT_EQ(lock.TryTake("a.lock"), StationLock::State::Taken) << lock.Error();
    const std::string path = folder_ + "/a.lock";
    ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
    std::ofstream(path) << "someone else's\n";
    lock.Release();
    EXPECT_EQ(ReadLockFile("a.lock"), "someone else's\n");
}

// Programs taking and letting go of one station's lock as fast as they can,
// each removing the file before letting go: a taker that locked a file just
// removed must notice and try anew, or two would hold the station at once.
TEST_F(StationLockFolder, programs_racing_for_a_lock_that_is_removed_on_release_never_both_hold) {
    constexpr int Programs = 4;
    constexpr int TakesEach = 400;
    struct Shared {
        std::atomic<int> holding;
        std::atomic<int> mostHolding;
        std::atomic<int> taken;
    };
    void* memory =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    Shared* shared = new (memory) Shared{{0}, {0}, {0}};
    std::vector<pid_t> programs;
    for (int p = 0; p < Programs; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int failed = 0;
            for (int taken = 0; taken < TakesEach;) {
                StationLock lock;
                const StationLock::State state = lock.TryTake("a.lock");
                if (state == StationLock::State::Failed) {
                    // Any refusal here would be a message to a user: say which.
                    std::fprintf(stderr, "%s\n", lock.Error().c_str());
                    if (++failed > 100) ::_exit(2);
                }
                if (state != StationLock::State::Taken) continue;
                const int now = ++shared->holding;
                for (int most = shared->mostHolding; now > most;)
                    shared->mostHolding.compare_exchange_weak(most, now);
                ::sched_yield();
                --shared->holding;
                ++shared->taken;
                ++taken;
            }
            ::_exit(0);
        }
        programs.push_back(pid);
    }
    for (const pid_t pid : programs) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(shared->taken, Programs * TakesEach);
    EXPECT_EQ(shared->mostHolding, 1);
    EXPECT_EQ(FilesInFolder(), 0);
    ::munmap(memory, sizeof(Shared));
}

TEST_F(StationLockFolder, a_wait_gives_up_after_its_bound_having_named_the_holder_once) {
    StationLock held;
    ASSERT_EQ(held.TryTake("a.lock"), StationLock::State::Taken);
    StationLock waiting;
    int told = 0;
    const auto start = ::time(nullptr);
    EXPECT_EQ(waiting.Take("a.lock", 300,
                           [&](const LockHolder& holder) {
                               ++told;
                               EXPECT_EQ(holder.pid, ::getpid());
                           }),
              StationLock::State::Busy);
    EXPECT_EQ(told, 1);
    EXPECT_LE(::time(nullptr) - start, 2);
}

TEST_F(StationLockFolder, an_exchange_inside_an_exchange_holds_the_station_it_already_holds) {
    const MacAddress station{0x02, 0, 0, 0, 0x09, 0x01};
    LockHolder holder;
    std::string error;
    ASSERT_EQ(HoldStationLock(station, 0, {}, holder, error), StationLock::State::Taken) << error;
    ASSERT_EQ(HoldStationLock(station, 0, {}, holder, error), StationLock::State::Taken);
    StationLock outsider;
    LetGoOfStationLock(station);
    EXPECT_EQ(outsider.TryTake(StationLockName(station)), StationLock::State::Busy);
    LetGoOfStationLock(station);
    EXPECT_EQ(outsider.TryTake(StationLockName(station)), StationLock::State::Taken);
    EXPECT_EQ(StationLockName(station), "02-00-00-00-09-01.lock");
}

// The package's folder, in a /run of this test's own (a private mount
// namespace, the group kestrel in a private copy of the user database): made
// by root below /run/kestrel, root's alone, whatever others left at the
// earlier place in the shared /run/lock; a parent that others could change
// is refused. The child's findings come back as text, "held" when all held.
std::string InPrivateRun(const std::function<std::string()>& check) {
    int report[2];
    if (::pipe(report) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string found;
        char users[] = "/tmp/kestrel-lock-users-XXXXXX";
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || !::mkdtemp(users)) {
            found = "SKIP";
        } else {
            const std::string group = std::string(users) + "/group";
            test::RunCommand("cp /etc/group " + group +
                             " && { grep -q '^kestrel:' /etc/group || echo kestrel:x:61100: >>" +
                             group + "; }");
            ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr);
            ::unsetenv("KESTREL_LOCK_DIR");
            found = check();
            // A child that died on the way says nothing, which is no pass.
            if (found.empty()) found = "held";
            ::umount("/etc/group");
            test::RunCommand(std::string("rm -rf ") + users);
        }
        [[maybe_unused]] const ssize_t n = ::write(report[1], found.data(), found.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string found;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        found.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    return found;
}

std::string ModeOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return "missing";
    char text[64];
    const group* named = ::getgrgid(status.st_gid);
    std::snprintf(text, sizeof text, "%u:%s %04o", status.st_uid, named ? named->gr_name : "?",
                  static_cast<unsigned>(status.st_mode & 07777));
    return text;
}

TEST(StationLockPackageFolder,
     root_makes_it_below_a_folder_of_its_own_whatever_stands_in_run_lock) {
    const std::string found = InPrivateRun([] {
        std::string found;
        const auto expect = [&](bool held, const std::string& what) {
            if (!held) found += what + "\n";
        };
        // What a user could plant at the earlier place, in the shared /run/lock.
        test::RunCommand("mkdir -m 1777 /run/lock /run/elsewhere && "
                         "ln -s /run/elsewhere /run/lock/kestrel");
        StationLock lock;
        expect(lock.TryTake("a.lock") == StationLock::State::Taken, "not taken: " + lock.Error());
        expect(ModeOf("/run/kestrel") == "0:root 0755", "parent " + ModeOf("/run/kestrel"));
        expect(ModeOf("/run/kestrel/locks") == "0:kestrel 3770",
               "folder " + ModeOf("/run/kestrel/locks"));
        expect(ModeOf("/run/kestrel/locks/.guard") == "0:kestrel 0660",
               "guard " + ModeOf("/run/kestrel/locks/.guard"));
        expect(ModeOf("/run/kestrel/locks/a.lock") == "0:kestrel 0640",
               "lock file " + ModeOf("/run/kestrel/locks/a.lock"));
        expect(test::RunCommand("[ -z \"$(ls -A /run/elsewhere)\" ]") == 0,
               "something was made through the planted link");
        lock.Release();

        // A parent that root did not make as it must be.
        const struct {
            const char* setUp;
            const char* fault;
        } parents[] = {
            {"ln -s /run/elsewhere /run/kestrel", "is a symbolic link"},
            {"mkdir -m 0777 /run/kestrel", "is writable by others than root (mode 0777)"},
            {"mkdir -m 0755 /run/kestrel && chown 60001 /run/kestrel",
             "belongs to user 60001, not to root"},
        };
        for (const auto& parent : parents) {
            test::RunCommand(std::string("rm -rf /run/kestrel && ") + parent.setUp);
            StationLock refused;
            expect(refused.TryTake("a.lock") == StationLock::State::Failed,
                   std::string("taken with ") + parent.setUp);
            const std::string told = std::string("the folder /run/kestrel, which holds the "
                                                 "station lock folder, ") +
                                     parent.fault +
                                     ", so anyone could take or break a station's "
                                     "lock; nothing was sent to the station. As "
                                     "root, make it anew: rm -rf /run/kestrel && "
                                     "mkdir -m 0755 /run/kestrel && mkdir -m 0700 "
                                     "/run/kestrel/locks";
            expect(refused.Error().find(told) == 0, "told: " + refused.Error());
        }
        expect(test::RunCommand("[ -z \"$(ls -A /run/elsewhere)\" ]") == 0,
               "something was made through the planted parent");
        return found;
    });
    if (found == "SKIP") GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(found, "held");
}

TEST(LockHolderText, what_anyone_wrote_into_the_file_is_named_in_printable_characters) {
    const struct {
        const char* text;
        const char* named;
    } cases[] = {
        {"kestrelctl 1234\n", "kestrelctl (process 1234)"},
        {"kes\x1b[2Jtrel 77", "kes[2Jtrel (process 77)"},
        {"", "another program"},
        {"kestrel -5", "another program"},
        {"kestrel notanumber", "another program"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseLockHolder(c.text).Text(), c.named) << c.text;
}

} // namespace
} // namespace kestrel
