#pragma once
// Bytes per second for uploads and downloads, shared by all the calls (and threads) of one transport: an
// upload is paced as its reader hands out bytes, a download after each object arrives, so the average
// over any few seconds keeps to the rate.
#include "transport/Transport.h"

#include <chrono>
#include <mutex>

namespace transport {

// Paces a flow of bytes to a rate, allowing a burst of one second's worth.
class ByteRate {
  public:
    using SleepUntil = std::function<void(std::chrono::steady_clock::time_point)>;
    // `sleepUntil` is for tests; empty: std::this_thread::sleep_until.
    explicit ByteRate(std::uint64_t bytesPerSecond, SleepUntil sleepUntil = {});
    // Waits until `bytes` more keep to the rate; returns at once for a rate of 0 (unlimited).
    void take(std::uint64_t bytes);

  private:
    std::uint64_t bytesPerSecond_;
    SleepUntil sleepUntil_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point paidUntil_{};
};

class RateLimitedTransport final : public Transport {
  public:
    RateLimitedTransport(std::unique_ptr<Transport> inner, std::uint64_t uploadBytesPerSecond,
                         std::uint64_t downloadBytesPerSecond);

    void putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                   const PutOptions& options = {}) override;
    std::vector<std::uint8_t> get(const std::string& name, std::uint64_t offset = 0,
                                  std::optional<std::uint64_t> length = std::nullopt) override;
    std::optional<ObjectInfo> stat(const std::string& name) override { return inner_->stat(name); }
    std::vector<ObjectInfo> list(const std::string& prefix) override { return inner_->list(prefix); }
    void remove(const std::string& name) override { inner_->remove(name); }
    std::string describe() const override { return inner_->describe(); }

  private:
    std::unique_ptr<Transport> inner_;
    ByteRate upload_, download_;
};

} // namespace transport
