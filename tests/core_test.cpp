// The jobs' own parts: the log that never grows without end, and server calls run off the caller's thread.
#include "core/RunLog.h"
#include "core/ServerCall.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Forty lines are written against what the test treats as a 200-byte size and a keep count of 2.
// "company C0: backed up\n" is 22 bytes and lines from C10 on are 23, so 10×22 + 30×23 = 910 bytes
// go in and the log must rotate several times.
TEST(RunLogTest, TheLogIsRotatedAtItsSizeKeepingAFewOldOnes) {
    testsupport::TempDir dir;
    core::RunLog log(dir.path() / "backuptool.log", 200, 2);
    for (int i = 0; i < 40; ++i)
        log.line("company C" + std::to_string(i) + ": backed up");
    // The 80 bytes of slack let the live file pass the size by up to one line, so the check holds
    // whether rotation happens before or after the line that crosses the size.
    EXPECT_LE(fs::file_size(dir.path() / "backuptool.log"), 200u + 80u);
    EXPECT_TRUE(fs::exists(dir.path() / "backuptool.log.1"));
    EXPECT_TRUE(fs::exists(dir.path() / "backuptool.log.2"));
    EXPECT_FALSE(fs::exists(dir.path() / "backuptool.log.3"));
    // The newest line has to be in the live file, not in a rotated one.
    EXPECT_NE(testsupport::readFile(dir.path() / "backuptool.log").find("company C39: backed up\n"),
              std::string::npos);
}

// Records what a job tells its operator; asks to stop after a number of progress reports.
struct RecordingOperator : core::Operator {
    // Set when the operator is built, which is on the test's own thread, so it stands for the
    // caller's thread.
    std::thread::id thread = std::this_thread::get_id();
    int reports = 0, stopAfter = -1;
    bool calledElsewhere = false;
    bool ask(const std::string&, core::Answer) override { return false; }
    void tell(core::Tone, const std::string&) override {}
    void status(const std::string&) override {}
    void progress(const std::string&, std::uint64_t, std::uint64_t) override {
        ++reports;
        // The flag is sticky: once one report arrives on any other thread, it stays true.
        calledElsewhere = calledElsewhere || std::this_thread::get_id() != thread;
    }
    // The default of -1 never asks to stop. Once stopAfter is set, the answer turns true when that
    // many reports have come in.
    bool cancelled() override { return stopAfter >= 0 && reports >= stopAfter; }
};

TEST(ServerCallTest, RunsOffTheCallersThreadReportingAndPassingStopRequestsOn) {
    RecordingOperator op;
    std::thread::id callThread;
    // The body records which thread runs it and sends one progress report. The 150 ms sleep keeps
    // the call running long enough for reports to reach the operator during the call.
    core::runServerCall(op, [&](const dbserver::CallOptions& options) {
        callThread = std::this_thread::get_id();
        options.progress({"copying", 1, 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    EXPECT_NE(callThread, op.thread);
    // The body sends only one report, so at least one more must come from runServerCall itself
    // while it waits.
    EXPECT_GE(op.reports, 2) << "the operator hears from the call while it runs";
    // False means each report reached the operator on the caller's thread, not on the thread that
    // ran the call.
    EXPECT_FALSE(op.calledElsewhere);

    // The first call already left at least 2 reports, so cancelled() is true from the start. The
    // second body can only finish if options.cancel gets set for it.
    op.stopAfter = 2;
    bool stopped = false;
    core::runServerCall(op, [&](const dbserver::CallOptions& options) {
        while (!options.cancel->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stopped = true;
    });
    EXPECT_TRUE(stopped);

    // An exception thrown on the call's thread has to reach the caller as the same type.
    EXPECT_THROW(
        core::runServerCall(op, [](const dbserver::CallOptions&) { throw std::runtime_error("no"); }),
        std::runtime_error);
}

} // namespace
