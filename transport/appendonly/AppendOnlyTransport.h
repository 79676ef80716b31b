#pragma once
// A transport for a run that must not be able to erase history: every put is write-once and a remove is
// refused, on this side, whatever rights the credentials hold. (The target's own settings, described in
// docs/OFFSITE.md, are what make it hold against a stolen key.)
#include "transport/Transport.h"

namespace transport {

class AppendOnlyTransport final : public Transport {
  public:
    explicit AppendOnlyTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}

    void put(const std::string& name, const std::vector<std::uint8_t>& bytes,
             const PutOptions& options = {}) override;
    void putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                   const PutOptions& options = {}) override;
    std::vector<std::uint8_t> get(const std::string& name, std::uint64_t offset = 0,
                                  std::optional<std::uint64_t> length = std::nullopt) override {
        return inner_->get(name, offset, length);
    }
    std::optional<ObjectInfo> stat(const std::string& name) override { return inner_->stat(name); }
    std::vector<ObjectInfo> list(const std::string& prefix) override { return inner_->list(prefix); }
    void remove(const std::string& name) override;
    std::string describe() const override { return inner_->describe(); }

  private:
    void refuseReplacing(const std::string& name, const PutOptions& options,
                         const std::function<void()>& put);

    std::unique_ptr<Transport> inner_;
};

} // namespace transport
