/*
 * Moves one image file over a Channel as three kinds of frame: a FileStart frame with the file's
 * name and size, FileData frames of at most kChunkSize bytes, and a FileEnd frame with the hash of
 * the bytes. sendFile writes that sequence while it streams the file. receiveFile reads the
 * sequence back into a place the caller chooses, hashing and counting the bytes as they arrive. A
 * receiver that cannot write keeps reading the frames through to FileEnd, so the channel stays at
 * a frame boundary, and only then throws.
 */
#include "dbserver/remote/internal/ImageTransfer.h"

#include "dbserver/internal/Manifest.h"
#include "fsutil/FileSetSwap.h"
#include "fsutil/Io.h"

#include <cstring>
#include <optional>

namespace dbserver::remote {

namespace fs = std::filesystem;

// The sender's name decides where the file is placed, so only a name under 256 bytes that
// fsutil::isPlainName also accepts is taken.
bool isPlainFileName(const std::string& name) {
    return name.size() < 256 && fsutil::isPlainName(name);
}

void sendFile(Channel& channel, const fs::path& file, const std::string& name,
              const std::function<void(std::uint64_t)>& sent) {
    // streamFile hands over the size before any bytes, so FileStart goes out ahead of the data,
    // and it returns the hash that FileEnd carries for the receiver to compare.
    const std::string hash = manifest::streamFile(
        file, kChunkSize,
        [&](std::uint64_t size) {
            channel.send(MessageType::FileStart, Writer().str(name).u64(size).take());
        },
        [&](const char* data, size_t size) {
            channel.send(MessageType::FileData, std::string_view(data, size));
            if (sent) sent(size);
        });
    channel.send(MessageType::FileEnd, Writer().str(hash).take());
}

ReceivedFile receiveFile(Channel& channel, const std::string& startPayload,
                         const std::function<fs::path(const std::string&)>& placeFor,
                         const std::function<void(std::uint64_t)>& received,
                         const std::function<void(const std::string&)>& progress) {
    Reader start(startPayload);
    ReceivedFile file;
    file.name = start.str();
    file.size = start.u64();
    start.finish();
    // A failure here is only remembered: the loop below must still drain every frame of the file
    // before the error is thrown.
    std::optional<DbError> failure;
    fs::path target;
    fsutil::Fd fd;
    if (!isPlainFileName(file.name)) {
        failure = protocolError(channel.peer() + " sent an image file named \"" + file.name +
                                "\", not a plain file name");
    } else {
        try {
            target = placeFor(file.name);
            fd = fsutil::io::createExclusive(target);
            if (!fd)
                failure =
                    DbError("cannot write " + target.string() + ": " + std::strerror(errno), DbErrorKind::Io);
        } catch (const DbError& error) {
            failure = error;
        }
    }
    manifest::Hasher hasher;
    std::uint64_t total = 0;
    for (;;) {
        Frame frame = channel.receive();
        // An Error frame from the peer ends the transfer at once. So does a frame of a type other
        // than Progress, FileData or FileEnd, or more bytes than were announced.
        if (frame.type == MessageType::Error) throw decodeError(frame.payload);
        if (frame.type == MessageType::Progress) {
            if (progress) progress(frame.payload);
            continue;
        }
        if (frame.type == MessageType::FileEnd) {
            Reader end(frame.payload);
            const std::string hash = end.str();
            end.finish();
            file.hash = hasher.hex();
            // Both the size and the hash must match. For example, 1000 bytes announced and 900
            // received gives a Damaged error even when the hash sent matches the bytes received.
            if (!failure && (total != file.size || hash != file.hash))
                failure =
                    DbError("the image file " + file.name + " arrived damaged: " + std::to_string(total) +
                                " bytes of " + std::to_string(file.size) + ", hash " + file.hash + " where " +
                                hash + " was sent",
                            DbErrorKind::Damaged);
            break;
        }
        if (frame.type != MessageType::FileData)
            throw protocolError(channel.peer() + " sent message type " +
                                std::to_string(static_cast<int>(frame.type)) + " inside the image file " +
                                file.name);
        total += frame.payload.size();
        if (total > file.size)
            throw protocolError(channel.peer() + " sent more bytes of " + file.name + " than it announced");
        hasher.update(frame.payload.data(), frame.payload.size());
        if (received) received(frame.payload.size());
        // Once writing has failed, later data is still counted and hashed but not written.
        if (failure || !fd) continue;
        if (const int error = fsutil::io::writeAll(fd.get(), frame.payload.data(), frame.payload.size()))
            failure =
                DbError("cannot write " + target.string() + ": " + std::strerror(error), DbErrorKind::Io);
    }
    if (!failure && fd) {
        // The data is synced before the descriptor is closed; when both fail, the sync error is
        // the one reported.
        int error = fsutil::io::sync(fd.get());
        if (const int closed = fd.close(); error == 0) error = closed;
        if (error != 0)
            failure =
                DbError("cannot write " + target.string() + ": " + std::strerror(error), DbErrorKind::Io);
    }
    if (failure) throw *failure;
    return file;
}

} // namespace dbserver::remote
