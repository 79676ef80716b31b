#pragma once
// Work items 0 .. count-1 run on a few threads, the calling one among them; each thread makes its own
// worker first (with whatever it keeps from item to item), and the first failure stops the handing out of
// items and is rethrown once every thread has ended.
#include <functional>

namespace fsutil {

using Worker = std::function<void(size_t item)>;

// At most `threads` threads (0: one per core), never more than there are items.
void runInParallel(size_t count, unsigned threads, const std::function<Worker()>& makeWorker);

// The same with one worker shared by every thread.
inline void runInParallel(size_t count, unsigned threads, const Worker& work) {
    runInParallel(count, threads, [&] { return work; });
}

} // namespace fsutil
