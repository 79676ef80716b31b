/*
 * Builds TLS contexts limited to TLS 1.3 for the server and the client, reads the peer
 * certificate's fingerprint, and frames messages on a TLS stream. Each frame is a 32-bit payload
 * length, then a 16-bit message type, then the payload. receive feeds bytes read from the stream
 * to the decoder until it yields a whole frame. StopWatch lets a stop flag set on another thread
 * break a blocked read by shutting the socket down.
 */
#include "dbserver/remote/internal/Channel.h"

#include "dbserver/remote/Scram.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <array>

namespace dbserver::remote {

namespace {
void onlyTls13(asio::ssl::context& context) {
    SSL_CTX* ctx = context.native_handle();
    // Setting only a minimum version makes every older TLS version refused.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1)
        throw DbError("this OpenSSL cannot be limited to TLS 1.3");
}
} // namespace

asio::ssl::context serverTlsContext(const std::string& certificateFile, const std::string& keyFile) {
    asio::ssl::context context(asio::ssl::context::tls_server);
    onlyTls13(context);
    asio::error_code ec;
    context.use_certificate_chain_file(certificateFile, ec);
    if (ec) throw DbError("cannot read the server certificate " + certificateFile + ": " + ec.message());
    // Any failure to load either PEM file throws, naming the file.
    context.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) throw DbError("cannot read the server key " + keyFile + ": " + ec.message());
    return context;
}

asio::ssl::context clientTlsContext() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    onlyTls13(context);
    // The server's certificate is self-signed: it is trusted by its pinned fingerprint, checked after the
    // handshake, not by a certificate authority.
    context.set_verify_mode(asio::ssl::verify_none);
    return context;
}

std::string peerFingerprint(TlsStream& stream) {
    // The get1 call takes a reference, which is released here. No certificate, or a failed digest,
    // gives an empty string.
    X509* cert = SSL_get1_peer_certificate(stream.native_handle());
    if (!cert) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    const int ok = X509_digest(cert, EVP_sha256(), digest, &size);
    X509_free(cert);
    return ok == 1 ? scram::toHex(std::string(reinterpret_cast<char*>(digest), size)) : std::string();
}

void Channel::send(MessageType type, std::string_view payload) {
    // An oversized payload is refused before any byte is sent. Payloads up to 64 KiB are appended
    // to the header and sent in one write. Larger ones go as a gather write of two buffers, so the
    // payload is never copied. Any write error counts as Unreachable.
    if (payload.size() > kMaxPayload) throw protocolError("a message is too long to send");
    Writer header;
    header.u32(static_cast<std::uint32_t>(payload.size())).u16(static_cast<std::uint16_t>(type));
    std::string head = header.take();
    asio::error_code ec;
    // A small message goes out in one TLS record, a large one without a copy.
    if (payload.size() <= 64 * 1024) {
        head += payload;
        asio::write(stream_, asio::buffer(head), ec);
    } else {
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                        asio::buffer(payload.data(), payload.size())};
        asio::write(stream_, buffers, ec);
    }
    if (ec)
        throw DbError("the connection to " + peer_ + " was lost: " + ec.message(), DbErrorKind::Unreachable);
}

Frame Channel::receive() {
    for (;;) {
        if (auto frame = decoder_.next()) return std::move(*frame);
        asio::error_code ec;
        // A large payload (a piece of an image) is read straight into its place, not through the decoder.
        if (const auto partial = decoder_.partial(); partial && partial->second >= 64 * 1024) {
            Frame frame{partial->first, decoder_.takePartial()};
            const size_t have = frame.payload.size();
            frame.payload.resize(partial->second);
            asio::read(stream_, asio::buffer(frame.payload.data() + have, frame.payload.size() - have), ec);
            if (!ec) return frame;
        }
        const size_t got = ec ? 0 : stream_.read_some(asio::buffer(buffer_), ec);
        if (ec) {
            // A read broken by StopWatch's shutdown surfaces as an error, and stopped_ turns it
            // into Cancelled. End of file, or a truncated TLS stream, is reported as closed.
            if (stopped_) throw DbError("stopped on request", DbErrorKind::Cancelled);
            const bool closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
            throw DbError("the connection to " + peer_ + " was " +
                              (closed ? "closed" : "lost: " + ec.message()),
                          DbErrorKind::Unreachable);
        }
        decoder_.feed(std::string_view(buffer_.data(), got));
    }
}

// No thread is started without a stop flag. The predicate is always false, so each wait lasts 10
// ms unless the destructor requests a stop. stopped_ is set before the shutdown, so receive
// already sees it when its read fails.
Channel::StopWatch::StopWatch(Channel& channel, const std::atomic<bool>* stop) {
    if (!stop) return;
    thread_ = std::jthread([this, &channel, stop](std::stop_token done) {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, done, std::chrono::milliseconds(10), [] { return false; })) {
            if (done.stop_requested()) return;
            if (stop->load()) {
                channel.stopped_ = true;
                ::shutdown(channel.socket(), SHUT_RDWR);
                return;
            }
        }
    });
}

// Stopping and joining here ensures the thread no longer touches the channel once the watch is
// gone.
Channel::StopWatch::~StopWatch() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

std::string Channel::expect(MessageType type) {
    Frame frame = receive();
    // An Error frame is thrown as the error it encodes. Any type other than the one expected is a
    // protocol error.
    if (frame.type == MessageType::Error) throw decodeError(frame.payload);
    if (frame.type != type)
        throw protocolError(peer_ + " sent message type " + std::to_string(static_cast<int>(frame.type)) +
                            " where " + std::to_string(static_cast<int>(type)) + " was due");
    return std::move(frame.payload);
}

} // namespace dbserver::remote
