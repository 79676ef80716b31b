#pragma once
// Calls that fail with ErrorKind::Unavailable (a dropped connection, a time-out, a busy server) are tried
// again after an exponential back-off with jitter, a bounded number of times; every other failure is
// final at once. A put is redone from the start of its reader.
#include "transport/Transport.h"

#include <chrono>

namespace transport {

struct RetryOptions {
    int attempts = 5; // in all, the first included
    std::chrono::milliseconds firstDelay{1000};
    std::chrono::milliseconds longestDelay{60000};
    // Tests replace the clock's sleep; empty: std::this_thread::sleep_for.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Told of each failure that will be tried again.
    std::function<void(const std::string& line)> onRetry;
};

class RetryTransport final : public Transport {
  public:
    RetryTransport(std::unique_ptr<Transport> inner, RetryOptions options);

    void put(const std::string& name, const std::vector<std::uint8_t>& bytes,
             const PutOptions& options = {}) override;
    void putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                   const PutOptions& options = {}) override;
    std::vector<std::uint8_t> get(const std::string& name, std::uint64_t offset = 0,
                                  std::optional<std::uint64_t> length = std::nullopt) override;
    std::optional<ObjectInfo> stat(const std::string& name) override;
    std::vector<ObjectInfo> list(const std::string& prefix) override;
    void remove(const std::string& name) override;
    std::string describe() const override { return inner_->describe(); }

  private:
    template <typename Call> auto withRetries(const std::string& what, Call&& call);
    void putWithRetries(const std::string& name, std::uint64_t size, const PutOptions& options,
                        const std::function<void()>& attempt);

    std::unique_ptr<Transport> inner_;
    RetryOptions options_;
};

} // namespace transport
