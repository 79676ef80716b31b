/*
 * ByteRate keeps, under a mutex, the time up to which the bytes taken so far are paid for; each
 * take moves that time forward by bytes divided by the rate and sleeps until it.
 * RateLimitedTransport holds one ByteRate for uploads and one for downloads: puts are paced inside
 * their reader, gets after their bytes arrive, and the other calls pass through.
 */
#include "transport/limiter/RateLimitedTransport.h"

#include "transport/MemoryTransport.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace transport {

ByteRate::ByteRate(std::uint64_t bytesPerSecond, SleepUntil sleepUntil)
    : bytesPerSecond_(bytesPerSecond), sleepUntil_(std::move(sleepUntil)) {
    if (!sleepUntil_)
        sleepUntil_ = [](std::chrono::steady_clock::time_point until) {
            std::this_thread::sleep_until(until);
        };
}

void ByteRate::take(std::uint64_t bytes) {
    if (bytesPerSecond_ == 0 || bytes == 0) return;
    using namespace std::chrono;
    const auto now = steady_clock::now();
    steady_clock::time_point until;
    {
        std::lock_guard lock(mutex_);
        // Time not used in the last second is not saved up beyond one second's worth of bytes.
        paidUntil_ = std::max(paidUntil_, now - seconds(1));
        paidUntil_ +=
            duration_cast<steady_clock::duration>(duration<double>(double(bytes) / double(bytesPerSecond_)));
        until = paidUntil_;
    }
    // The sleep happens outside the lock, so other threads can book their bytes meanwhile.
    if (until > now) sleepUntil_(until);
}

RateLimitedTransport::RateLimitedTransport(std::unique_ptr<Transport> inner,
                                           std::uint64_t uploadBytesPerSecond,
                                           std::uint64_t downloadBytesPerSecond)
    : inner_(std::move(inner)), upload_(uploadBytesPerSecond), download_(downloadBytesPerSecond) {}

void RateLimitedTransport::putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                                     const PutOptions& options) {
    // Each call of the paced factory wraps a fresh reader from the caller's factory, so a
    // restarted upload is paced from its first byte.
    const ReaderFactory paced = [&] {
        return [this, next = reader()](std::uint8_t* into, size_t want) {
            // Small pieces, so that the pace is even rather than a burst and a long pause.
            const size_t n = next(into, std::min<size_t>(want, 64 * 1024));
            upload_.take(n);
            return n;
        };
    };
    inner_->putStream(name, size, paced, options);
}

std::vector<std::uint8_t> RateLimitedTransport::get(const std::string& name, std::uint64_t offset,
                                                    std::optional<std::uint64_t> length) {
    auto bytes = inner_->get(name, offset, length);
    download_.take(bytes.size());
    return bytes;
}

} // namespace transport
