#pragma once
// Objects as files on an SSH server, through SFTP: sftp://user@host[:port]/absolute/folder (or /~/folder
// under the account's home). Logs in with a key file only, and refuses a host whose key is not in the
// known-hosts file, or differs from it. A put uploads to a temporary name beside the object and renames it
// into place; the server refuses to rename over an existing file, which makes write-once puts atomic.
#include "transport/Transport.h"
#include "transport/internal/Folders.h"

namespace transport::internal {
class CurlPool;
}

namespace transport {

struct SftpConfig {
    std::string url;
    std::filesystem::path keyFile;
    std::string keyPassphrase;
    std::filesystem::path knownHostsFile;
};

class SftpTransport final : public Transport {
  public:
    explicit SftpTransport(SftpConfig config);
    ~SftpTransport() override;

    void putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                   const PutOptions& options = {}) override;
    std::vector<std::uint8_t> get(const std::string& name, std::uint64_t offset = 0,
                                  std::optional<std::uint64_t> length = std::nullopt) override;
    std::optional<ObjectInfo> stat(const std::string& name) override;
    std::vector<ObjectInfo> list(const std::string& prefix) override;
    void remove(const std::string& name) override;
    std::string describe() const override { return describe_; }

  private:
    using Entry = internal::FolderEntry;
    std::vector<Entry> listFolder(const std::string& relative, bool& found);
    // The path a quote command (rename, rm) names for an object.
    std::string commandPath(const std::string& name) const;
    void removeQuietly(const std::string& name);

    SftpConfig config_;
    std::string origin_; // sftp://user@host:port
    std::string root_;   // the folder's path on the server, without a trailing "/"
    std::string describe_;
    std::unique_ptr<internal::CurlPool> pool_;
};

} // namespace transport
