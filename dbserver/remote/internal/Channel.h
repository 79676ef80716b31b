#pragma once
// Framed messages over a TLS 1.3 stream, read and written by one thread at a time; the only place besides
// the .cpp files that sees Asio and OpenSSL.
#include "dbserver/remote/Protocol.h"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dbserver::remote {

using Tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<Tcp::socket>;

// TLS 1.3 only, on both sides: an older client or server fails the handshake.
asio::ssl::context serverTlsContext(const std::string& certificateFile, const std::string& keyFile);
asio::ssl::context clientTlsContext();
// The SHA-256 fingerprint of the certificate the peer presented, 64 hex digits; empty when none.
std::string peerFingerprint(TlsStream& stream);

class Channel {
  public:
    // `peer` names the other side in error messages.
    Channel(TlsStream& stream, std::string peer)
        : stream_(stream), peer_(std::move(peer)), buffer_(256 * 1024) {}

    void send(MessageType type, std::string_view payload);
    // The next message; throws DbError (Unreachable) when the connection ends or fails, (Damaged) on bytes
    // that are no message, and (Cancelled) when a StopWatch closed the connection.
    Frame receive();
    // The next message, which must be of this type; an Error message is thrown as the DbError it carries.
    std::string expect(MessageType type);
    const std::string& peer() const { return peer_; }
    int socket() { return stream_.lowest_layer().native_handle(); }

    // While it lives, a stop request (`stop` set from another thread) shuts the connection down, so that a
    // read waiting on the other side ends at once and receive() reports the stop.
    class StopWatch {
      public:
        StopWatch(Channel& channel, const std::atomic<bool>* stop);
        ~StopWatch();
        StopWatch(const StopWatch&) = delete;
        StopWatch& operator=(const StopWatch&) = delete;

      private:
        std::mutex mutex_;
        std::condition_variable_any wake_;
        std::jthread thread_;
    };

  private:
    TlsStream& stream_;
    std::string peer_;
    std::vector<char> buffer_;
    FrameDecoder decoder_;
    std::atomic<bool> stopped_ = false;
};

} // namespace dbserver::remote
