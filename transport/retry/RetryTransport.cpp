/*
 * Wraps another transport and repeats each call that fails as Unavailable, sleeping a randomized,
 * growing delay between tries; any other error, or a failure on the last allowed attempt, is
 * rethrown unchanged. Every public method goes through withRetries, and both puts also go through
 * putWithRetries, which on a later write-once attempt accepts an Exists answer when an object of
 * the expected size is already there.
 */
#include "transport/retry/RetryTransport.h"

#include <algorithm>
#include <random>
#include <thread>

namespace transport {

RetryTransport::RetryTransport(std::unique_ptr<Transport> inner, RetryOptions options)
    : inner_(std::move(inner)), options_(std::move(options)) {
    // At least one attempt is always made, so a zero or negative count still calls the inner
    // transport once.
    options_.attempts = std::max(1, options_.attempts);
    if (!options_.sleep)
        options_.sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
}

template <typename Call> auto RetryTransport::withRetries(const std::string& what, Call&& call) {
    // One generator per thread, seeded once, so concurrent callers draw jitter without sharing
    // state.
    thread_local std::minstd_rand random(std::random_device{}());
    for (int attempt = 1;; ++attempt) {
        try {
            return call(attempt);
        } catch (const TransportError& error) {
            if (error.kind() != ErrorKind::Unavailable || attempt >= options_.attempts) throw;
            // Doubling delays, each drawn from its upper half so that many clients do not retry in step.
            const auto ceiling = std::min<std::int64_t>(
                options_.longestDelay.count(), options_.firstDelay.count() << std::min(attempt - 1, 20));
            // With the defaults, attempt 1 has a ceiling of 1000 ms and waits 500–1000 ms, attempt
            // 3 has a ceiling of 4000 ms and waits 2000–4000 ms, and from attempt 7 the doubled
            // 64000 ms is capped at 60000 ms; the shift stops at 20 so a large attempt count
            // cannot overflow it.
            const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(
                ceiling / 2, std::max<std::int64_t>(ceiling, 0))(random));
            if (options_.onRetry)
                options_.onRetry(what + " failed (attempt " + std::to_string(attempt) + " of " +
                                 std::to_string(options_.attempts) + "), again in " +
                                 std::to_string(delay.count()) + " ms: " + error.what());
            options_.sleep(delay);
        }
    }
}

void RetryTransport::putWithRetries(const std::string& name, std::uint64_t size, const PutOptions& options,
                                    const std::function<void()>& attempt) {
    withRetries("put " + name, [&](int number) {
        try {
            attempt();
        } catch (const TransportError& error) {
            // A write-once put whose answer was lost may have stored the object: an object of the same
            // size under the name is taken as that earlier attempt's.
            if (error.kind() != ErrorKind::Exists || number == 1 || !options.writeOnce) throw;
            // The lookup goes to the inner transport directly, without retries. For example,
            // attempt 1 stores 4096 bytes but fails as Unavailable, attempt 2 gets Exists, stat
            // finds 4096 bytes, and the put returns as a success; a missing object or another size
            // rethrows the Exists error.
            const auto found = inner_->stat(name);
            if (!found || found->size != size) throw;
        }
    });
}

void RetryTransport::put(const std::string& name, const std::vector<std::uint8_t>& bytes,
                         const PutOptions& options) {
    putWithRetries(name, bytes.size(), options, [&] { inner_->put(name, bytes, options); });
}

void RetryTransport::putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                               const PutOptions& options) {
    // The inner transport calls the factory afresh for each attempt: every try starts from the first byte.
    putWithRetries(name, size, options, [&] { inner_->putStream(name, size, reader, options); });
}

std::vector<std::uint8_t> RetryTransport::get(const std::string& name, std::uint64_t offset,
                                              std::optional<std::uint64_t> length) {
    return withRetries("get " + name, [&](int) { return inner_->get(name, offset, length); });
}

std::optional<ObjectInfo> RetryTransport::stat(const std::string& name) {
    return withRetries("stat " + name, [&](int) { return inner_->stat(name); });
}

std::vector<ObjectInfo> RetryTransport::list(const std::string& prefix) {
    return withRetries("list " + prefix, [&](int) { return inner_->list(prefix); });
}

void RetryTransport::remove(const std::string& name) {
    withRetries("remove " + name, [&](int) { inner_->remove(name); });
}

} // namespace transport
