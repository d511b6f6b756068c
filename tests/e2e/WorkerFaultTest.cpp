// A scan's adapter workers that break their conversation: the parent ends
// that adapter within its bounds, names it, and goes on; it never hangs or
// ends itself. The workers here are stand-ins (this program started again)
// that write what a damaged or foreign worker might.
#include "link/LinkLayer.h"
#include "platform/AdapterList.h"
#include "platform/MessageBox.h"
#include "platform/StationList.h"
#include "platform/Wait.h"
#include "station/ScanEngine.h"
#include "station/SharedState.h"
#include "station/StationTable.h"
#include "station/WorkerPool.h"
#include "tests/support/NetNamespace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

namespace kestrel::test {
namespace {

const char* const StandInVariable = "KESTREL_TEST_STAND_IN";
const std::string Hello = "{\"event\":\"hello\",\"version\":1}\n";
const std::string Identity(342, '0');

// What each stand-in writes after reading its request; "" writes nothing.
const std::map<std::string, std::string> StandInLines = {
    {"garbled", Hello + "{\"event\":\"found\",\"cou\n"},
    {"kind of the wrong type", Hello + "{\"event\":5}\n"},
    {"not an object", Hello + "[\"found\",1]\n"},
    {"count as text", Hello + "{\"event\":\"found\",\"count\":\"3\"}\n"},
    {"count out of range", Hello + "{\"event\":\"found\",\"count\":1e10}\n"},
    {"count a fraction", Hello + "{\"event\":\"found\",\"count\":2.5}\n"},
    {"negative count", Hello + "{\"event\":\"found\",\"count\":-1}\n"},
    {"negative index", Hello + "{\"event\":\"identified\",\"address_index\":-1.0,\"identity\":\"" +
                           Identity + "\"}\n"},
    {"channel out of range",
     Hello + "{\"event\":\"found\",\"count\":1}\n{\"event\":\"station\",\"identity\":\"" +
         Identity +
         "\",\"listed_as\":\"x\",\"config\":{\"address\":\"000000000000\",\"address_text\":\"\","
         "\"type\":1,\"essid\":\"\",\"channel\":1e10,\"domain\":0}}\n"},
    {"station without its config",
     Hello + "{\"event\":\"found\",\"count\":1}\n{\"event\":\"station\",\"identity\":\"" +
         Identity + "\",\"listed_as\":\"x\"}\n"},
    {"message icon missing", Hello + "{\"event\":\"message\",\"text\":\"t\",\"title\":\"t\"}\n"},
    {"unknown kind", Hello + "{\"event\":\"party\"}\n"},
    {"no hello", "{\"event\":\"found\",\"count\":0}\n"},
    {"another version", "{\"event\":\"hello\",\"version\":2}\n"},
    {"line without its end", Hello + "{\"event\":\"found\",\"count\":1"},
    {"nothing at all", ""},
};

// The stand-in: reads its request, writes its lines, then stays until killed
// (or, for the line without its end, leaves so that its stream ends).
int RunStandIn(const std::string& which) {
    std::string request;
    std::getline(std::cin, request);
    const std::string& lines = StandInLines.at(which);
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
    if (which == "line without its end") return 0;
    for (;;)
        ::pause();
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(WorkerFaults, a_worker_that_breaks_the_conversation_ends_its_adapter_naming_it) {
    for (const auto& [which, lines] : StandInLines) {
        SCOPED_TRACE(which);
        ::setenv(StandInVariable, which.c_str(), 1);
        AdapterList = {"kf0"};
        CollectedStationList list;
        RecordingMessageBox boxes;
        const auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        const auto outcomes = SearchStations(list, SearchDepth::Full);
        const std::string said = testing::internal::GetCapturedStderr();
        // The bound of a worker that never greets is 10 s.
        EXPECT_LT(SecondsSince(start), 30.0);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0].fault.empty());
        EXPECT_NE(said.find("adapter kf0"), std::string::npos) << said;
        EXPECT_TRUE(list.rows.empty());
        EXPECT_EQ(StationTable.StationCount, 0);
    }
    ::unsetenv(StandInVariable);
}

TEST(WorkerFaults, a_worker_refuses_an_adapter_that_is_not_in_the_adapter_list) {
    if (!InPrivateNetNamespace()) GTEST_SKIP() << "needs a private network namespace (root)";
    ::unsetenv(StandInVariable);
    for (const char* adapter : {"lo", "nosuch0"}) {
        SCOPED_TRACE(adapter);
        AdapterList = {adapter};
        CollectedStationList list;
        RecordingMessageBox boxes;
        testing::internal::CaptureStderr();
        const auto outcomes = SearchStations(list, SearchDepth::DiscoveryOnly);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0].bound);
        EXPECT_NE(said.find("not in the adapter list; refused"), std::string::npos) << said;
        EXPECT_NE(said.find(std::string("adapter ") + adapter), std::string::npos) << said;
    }
}

// A job that is over as soon as it started: it reports its result and ends.
int QuickJob(const WorkerRequest& request) {
    JobResult result;
    result.outcome = request.job;
    SayToParent(ResultLine(result));
    return 0;
}

// Jobs whose workers all end within one wait of the runner: with one job at
// a time every batch does, and with more at once a batch of jobs that end
// at once often does. Each job is still started, and each reports.
TEST(WorkerJobs, every_job_runs_when_each_batch_of_workers_ends_within_one_wait) {
    ::unsetenv(StandInVariable);
    for (const size_t atOnce : {size_t{1}, size_t{2}, size_t{8}}) {
        SCOPED_TRACE("at once: " + std::to_string(atOnce));
        std::vector<WorkerJob> jobs;
        for (int n = 0; n < 20; ++n) {
            WorkerRequest request;
            request.mode = "quick";
            request.job = "job " + std::to_string(n);
            jobs.push_back({"job " + std::to_string(n), request});
        }
        std::vector<std::string> results(jobs.size());
        testing::internal::CaptureStderr();
        const auto faults = RunWorkerJobs(jobs, atOnce, {}, [&](size_t j, const WorkerMessage& m) {
            if (m.kind == WorkerKind::Result) results[j] = m.result.outcome;
        });
        const std::string said = testing::internal::GetCapturedStderr();
        // No worker was stopped for a fault.
        EXPECT_EQ(said.find("The worker for"), std::string::npos) << said;
        ASSERT_EQ(faults.size(), jobs.size());
        for (size_t j = 0; j < jobs.size(); ++j) {
            EXPECT_EQ(faults[j], "") << "job " << j;
            EXPECT_EQ(results[j], "job " + std::to_string(j));
        }
    }
}

} // namespace
} // namespace kestrel::test

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], kestrel::WorkerFlag) == 0) {
        if (const char* which = std::getenv(kestrel::test::StandInVariable))
            return kestrel::test::RunStandIn(which);
    }
    kestrel::ScanWorkerSetup setup;
    setup.jobs["quick"] = kestrel::test::QuickJob;
    if (const auto worker = kestrel::RunScanWorkerIfAsked(argc, argv, setup)) return *worker;
    kestrel::test::EnterPrivateNetNamespace();
    kestrel::test::SetAbsentComPorts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
