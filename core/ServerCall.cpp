/*
 * Runs a server call on a worker thread while the job's thread polls: the worker's progress
 * callback stores the latest report under the mutex, and the loop hands it to the operator at
 * least every 40 ms, turning a cancel into the atomic flag the call reads.
 */
#include "core/ServerCall.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace core {

void runServerCall(Operator& op, const std::function<void(const dbserver::CallOptions&)>& call) {
    std::mutex mutex;
    std::condition_variable changed;
    dbserver::CallProgress latest;
    bool finished = false;
    std::exception_ptr failure;
    std::atomic<bool> stop = false;

    dbserver::CallOptions options;
    options.cancel = &stop;
    options.progress = [&](const dbserver::CallProgress& progress) {
        std::lock_guard lock(mutex);
        latest = progress;
    };
    op.serverCall(true);
    struct Ended {
        Operator& op;
        ~Ended() { op.serverCall(false); }
    } ended{op};
    std::thread worker([&] {
        try {
            call(options);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    });
    // The operator hears from the call at least every few hundredths of a second, progress or not, so
    // that a window goes on repainting.
    std::exception_ptr operatorFailure;
    std::unique_lock lock(mutex);
    while (!finished) {
        changed.wait_for(lock, std::chrono::milliseconds(40));
        const dbserver::CallProgress progress = latest;
        // Unlocked while the operator runs, so a slow window never blocks the worker's progress
        // callback.
        lock.unlock();
        try {
            op.progress(progress.step, progress.done, progress.total);
            if (op.cancelled()) stop = true;
        } catch (...) {
            if (!operatorFailure) operatorFailure = std::current_exception();
            // An operator exception also stops the call; it is rethrown only after the worker
            // ends.
            stop = true;
        }
        lock.lock();
    }
    lock.unlock();
    // Joined before any rethrow because the worker uses this frame's locals by reference; the
    // call's own failure wins over the operator's.
    worker.join();
    if (failure) std::rethrow_exception(failure);
    if (operatorFailure) std::rethrow_exception(operatorFailure);
}

} // namespace core
