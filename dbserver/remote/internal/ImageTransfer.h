#pragma once
// A backup image's files on the wire, in either direction: FileStart (name, size), FileData pieces, FileEnd
// (the XXH3-128 of the bytes). The receiver writes through the program's I/O layer and checks size and hash.
#include "dbserver/remote/internal/Channel.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace dbserver::remote {

struct ReceivedFile {
    std::string name;
    std::uint64_t size = 0;
    std::string hash;
};

// A file name an image may hold: no folder, no "." or "..", nothing that reads as a path elsewhere.
bool isPlainFileName(const std::string& name);

void sendFile(Channel& channel, const std::filesystem::path& file, const std::string& name,
              const std::function<void(std::uint64_t)>& sent = {});

// Reads one file whose FileStart payload is given, up to its FileEnd, into the path `placeFor` gives for its
// name, made new (owner-only) and flushed. A file that cannot be written is still read to its end, so that
// the stream stays in step, before the DbError is thrown. Progress messages on the way go to `progress`.
ReceivedFile receiveFile(Channel& channel, const std::string& startPayload,
                         const std::function<std::filesystem::path(const std::string&)>& placeFor,
                         const std::function<void(std::uint64_t)>& received = {},
                         const std::function<void(const std::string&)>& progress = {});

} // namespace dbserver::remote
