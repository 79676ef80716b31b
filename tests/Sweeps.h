#pragma once
// Sweeps over an operation's writes and flushes: each write and each flush failing in turn, and the power
// cut after each flush (in a child process, by the power-cut storage). The caller checks what is left.
#include "fsutil/Io.h"
#include "fsutil/PowerCut.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

namespace testsupport {

// Runs work in a child process, which a fault set up inside it may kill (SIGKILL); true when it died so,
// false when it finished first.
inline bool killedInChild(const std::function<void()>& work, const std::string& context) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            work();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "child failed: %s\n", error.what());
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << context;
    return false;
}

// Runs the operation once under each failing write, then under each failing flush; `check` is told whether
// it reported success, and must find the old state byte for byte or the new one whole either way, and the
// new one when it reported success.
inline void sweepFaults(const std::function<void(int)>& prepare, const std::function<bool()>& operation,
                        const std::function<void(bool succeeded, const std::string& fault)>& check) {
    prepare(-1);
    fsutil::io::FaultCounts counts;
    {
        fsutil::io::ScopedFaults counting({});
        ASSERT_TRUE(operation()) << "the operation runs through without a fault";
        counts = fsutil::io::faultCounts();
    }
    ASSERT_GT(counts.writes, 0);
    ASSERT_GT(counts.syncs, 0);
    for (int kind = 0; kind < 2; ++kind) {
        const int calls = kind == 0 ? counts.writes : counts.syncs;
        for (int n = 0; n < calls; ++n) {
            prepare(n);
            bool succeeded;
            {
                fsutil::io::ScopedFaults faults(kind == 0
                                                    ? fsutil::io::Faults{.writeError = EIO, .failingWrite = n}
                                                    : fsutil::io::Faults{.failingSync = n});
                succeeded = operation();
            }
            check(succeeded, std::string(kind == 0 ? "write " : "flush ") + std::to_string(n));
        }
    }
}

// Runs the operation in a child process whose power is cut after its k-th flush, for k = 0, 1, ... until it
// runs through; `check` looks at what the disk holds after each cut.
inline void sweepPowerCuts(const TempDir& dir, const std::function<void(int)>& prepare,
                           const std::function<void()>& operation,
                           const std::function<void(const std::string& cut)>& check) {
    for (int k = 0;; ++k) {
        prepare(k);
        const pid_t pid = ::fork();
        if (pid == 0) {
            fsutil::PowerCutStorage storage(dir.path() / ("stash" + std::to_string(k)), k);
            fsutil::ScopedStorage scope(storage);
            try {
                operation();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "child failed: %s\n", error.what());
                ::_exit(2);
            }
            if (storage.syncs() < k) ::_exit(0);
            storage.cutNow();
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "cut after flush " << k;
        if (WEXITSTATUS(status) == 0) {
            EXPECT_GT(k, 1) << "the operation's flushes were all cut after";
            return;
        }
        ASSERT_EQ(WEXITSTATUS(status), fsutil::PowerCutStorage::kCutStatus) << "cut after flush " << k;
        check("cut after flush " + std::to_string(k));
    }
}

} // namespace testsupport
