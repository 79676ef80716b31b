#pragma once
// Objects on a WebDAV server: https://host[:port]/folder (plain http only to this machine). Basic
// authentication; a put goes to a temporary name and is MOVEd into place, so a reader never sees half an
// object; folders are made with MKCOL as needed and listed with PROPFIND.
#include "transport/Transport.h"
#include "transport/internal/Folders.h"

#include <mutex>
#include <set>

namespace transport::internal {
class CurlPool;
}

namespace transport {

struct WebDavConfig {
    std::string url;
    std::string user;
    std::string password;
    std::filesystem::path caCertificate; // trusted in place of the system's authorities when given
};

class WebDavTransport final : public Transport {
  public:
    explicit WebDavTransport(WebDavConfig config);
    ~WebDavTransport() override;

    void putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                   const PutOptions& options = {}) override;
    std::vector<std::uint8_t> get(const std::string& name, std::uint64_t offset = 0,
                                  std::optional<std::uint64_t> length = std::nullopt) override;
    std::optional<ObjectInfo> stat(const std::string& name) override;
    std::vector<ObjectInfo> list(const std::string& prefix) override;
    void remove(const std::string& name) override;
    std::string describe() const override { return base_; }

  private:
    struct Answer;
    struct Request;
    Answer send(const Request& request);
    [[noreturn]] void fail(const Answer& answer, const std::string& name, const std::string& what) const;
    void makeFolders(const std::string& folder);
    bool isFolder(const std::string& relative);
    using Entry = internal::FolderEntry; // names relative to the folder of the URL
    std::vector<Entry> propfind(const std::string& relative, int depth, bool& found);
    std::string urlOf(const std::string& relative) const;

    WebDavConfig config_;
    std::string base_;     // the URL, without a trailing "/"
    std::string basePath_; // its path, decoded, ending in "/"
    std::unique_ptr<internal::CurlPool> pool_;
    std::mutex makingMutex_;
    std::mutex foldersMutex_;
    std::set<std::string> madeFolders_;
};

} // namespace transport
