#pragma once
// The remote server's wire format. Every message is one frame: a 4-byte big-endian payload length, a 2-byte
// big-endian message type, then the payload. Payload fields are written in order: integers big-endian,
// strings as a 4-byte length and their bytes, lists as a 4-byte count and their items. A frame longer than
// kMaxPayload, an unknown type or a payload that ends early or has bytes left over is refused as damaged.
#include "dbserver/DbError.h"
#include "dbserver/Session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dbserver::remote {

inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::string_view kMagic = "backuptool-dbserver";
inline constexpr std::uint16_t kDefaultPort = 7261;
inline constexpr size_t kHeaderSize = 6;
inline constexpr std::uint32_t kMaxPayload = 16u << 20;
// The size of the file pieces an image travels in.
inline constexpr size_t kChunkSize = 1u << 20;

enum class MessageType : std::uint16_t {
    Hello = 1,      // client: magic, lowest and highest version, features
    Welcome,        // server: version chosen, features both sides have, server version
    AuthStart,      // client: mechanism, SCRAM client-first message
    AuthChallenge,  // server: SCRAM server-first message
    AuthProof,      // client: SCRAM client-final message
    AuthOk,         // server: SCRAM server-final message
    Error,          // server: error kind, message
    Request,        // client: operation, its arguments
    Reply,          // server: the operation's result
    Progress,       // server: step, done, total
    FileStart,      // either side: file name, size
    FileData,       // either side: the next bytes of the file
    FileEnd,        // either side: XXH3-128 of the file's bytes, 32 hex digits
    Last = FileEnd, // a call is stopped by closing its connection, which the server watches for
};

enum class Operation : std::uint8_t {
    Connect = 1,       // path, user [, SCRAM client-first on a dictionary]
    Execute,           // statement
    BackupToClient,    // statement; the image comes back as files
    RestoreFromClient, // statement; the image follows as files
    OpenTable,         // table, order fields
    FetchRows,         //
    TableNames,        //
    CreateTable,       // table, fields, indexes
    InsertRows,        // table, rows
    Dump,              //
    Check,             //
    CreateDictionary,  // path, admin password
    DescribeImage,     // path
    VerifyImage,       // path
    UndoRestore,       // dictionary, user, password
    Status,            //
    Last = Status,
};

// The features this build speaks; the hello negotiates the ones both sides have, so that a later version
// can offer more and still serve this one.
inline const std::vector<std::string>& supportedFeatures() {
    static const std::vector<std::string> features{"image-stream", "table-cursor", "progress"};
    return features;
}

struct Frame {
    MessageType type{};
    std::string payload;
};

// Builds a payload.
class Writer {
  public:
    Writer& u8(std::uint8_t value);
    Writer& u16(std::uint16_t value);
    Writer& u32(std::uint32_t value);
    Writer& u64(std::uint64_t value);
    Writer& str(std::string_view value);
    Writer& optStr(const std::optional<std::string>& value);
    Writer& strings(const std::vector<std::string>& values);
    Writer& row(const Row& values);
    std::string take() { return std::move(bytes_); }

  private:
    std::string bytes_;
};

// Reads a payload; every read past its end, and finish() with bytes left, throws a DbError of kind Damaged.
class Reader {
  public:
    explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    std::string str();
    std::optional<std::string> optStr();
    std::vector<std::string> strings();
    Row row();
    void finish() const;

  private:
    std::string_view take(size_t size);
    std::string bytes_; // its own copy: a reader often outlives the message it was made from

    size_t at_ = 0;
};

// The frame's bytes as they go on the wire.
std::string encodeFrame(MessageType type, std::string_view payload);

// Cuts frames out of a stream of bytes fed in pieces of any size.
class FrameDecoder {
  public:
    // Throws DbError (Damaged) on a header that no valid frame has.
    void feed(std::string_view bytes);
    std::optional<Frame> next();
    // Bytes still needed to complete the frame under way (at least 1 when none is).
    size_t wanted() const;
    // The frame under way when its header is in but not all of its payload: its type and payload size.
    std::optional<std::pair<MessageType, size_t>> partial() const;
    // Hands over the payload bytes of the partial frame received so far, and forgets the frame: its reader
    // reads the rest straight into place.
    std::string takePartial();

  private:
    std::string buffer_;
    size_t consumed_ = 0;
};

DbError protocolError(const std::string& what);

// An error as it travels: kind and message.
std::string encodeError(const DbError& error);
DbError decodeError(std::string_view payload);

} // namespace dbserver::remote
