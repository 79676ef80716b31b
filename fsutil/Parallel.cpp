/*
 * Hands out item numbers from a shared atomic counter to the calling thread and up to wanted-1
 * extra threads. Each thread builds its own worker and takes items until they run out or a failure
 * is flagged. The first exception caught is kept and rethrown once every thread has been joined.
 */
#include "fsutil/Parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace fsutil {

void runInParallel(size_t count, unsigned threads, const std::function<Worker()>& makeWorker) {
    std::atomic<size_t> next = 0;
    std::atomic<bool> failed = false;
    std::exception_ptr failure;
    std::mutex mutex;
    const auto run = [&] {
        try {
            const Worker work = makeWorker();
            for (size_t i; !failed && (i = next++) < count;)
                work(i);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::current_exception();
            failed = true;
        }
    };
    const size_t wanted = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::jthread> others;
    for (size_t t = 1; t < std::min(wanted, count); ++t)
        others.emplace_back(run);
    run();
    others.clear(); // joins
    if (failure) std::rethrow_exception(failure);
}

} // namespace fsutil
