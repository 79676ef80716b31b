#pragma once
// Objects as files under a folder: "data/3f/3f9c..." is the file <folder>/data/3f/3f9c... A put writes a
// temporary file beside the object, flushes it and renames it into place, so a reader never sees half an
// object and a crash leaves the old object or the new one.
#include "transport/Transport.h"

namespace transport {

class LocalFolder final : public Transport {
  public:
    // The folder must exist.
    explicit LocalFolder(std::filesystem::path folder);

    void putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                   const PutOptions& options = {}) override;
    std::vector<std::uint8_t> get(const std::string& name, std::uint64_t offset = 0,
                                  std::optional<std::uint64_t> length = std::nullopt) override;
    std::optional<ObjectInfo> stat(const std::string& name) override;
    std::vector<ObjectInfo> list(const std::string& prefix) override;
    void remove(const std::string& name) override;
    std::string describe() const override { return folder_.string(); }

  private:
    std::filesystem::path folder_;
};

} // namespace transport
