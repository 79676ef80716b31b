#pragma once
// One line per call to a sink: the call, the object, the bytes moved, the time taken and the outcome,
// for example "put data/3f/3f9c 16777216 B 812 ms ok" or "get config 0 B 3 ms failed (not found): ...".
// Messages come from the transports, which never put secrets in them.
#include "transport/Transport.h"

namespace transport {

class LoggingTransport final : public Transport {
  public:
    LoggingTransport(std::unique_ptr<Transport> inner, std::function<void(const std::string& line)> sink);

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
    template <typename Call> auto logged(const char* call, const std::string& name, Call&& run);

    std::unique_ptr<Transport> inner_;
    std::function<void(const std::string&)> sink_;
};

// "not found", "exists", ... for messages.
const char* describeKind(ErrorKind kind);

} // namespace transport
