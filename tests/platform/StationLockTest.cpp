// The station lock file: taken by one holder at a time, naming it to the
// next, never followed through a link or into something that is no file.
#include "platform/StationLock.h"
#include "station/StationLocking.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>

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
    const std::string mendFolder = "As root, make it anew: rm -rf " + folder_ +
                                   " && mkdir -m 0700 " + folder_ + " && chgrp kestrel " + folder_ +
                                   " && chmod 2770 " + folder_;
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
    }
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
