// The remote server's frame decoder and message reader: any bytes, fed in any pieces, give frames or a
// DbError, never a crash, a hang or an allocation the input does not pay for.
#include "dbserver/remote/Protocol.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using namespace dbserver::remote;
    if (size == 0) return 0;
    // The first byte picks the size of the pieces the rest arrives in.
    const size_t piece = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    FrameDecoder decoder;
    try {
        for (size_t at = 0; at < input.size(); at += piece) {
            decoder.feed(input.substr(at, piece));
            while (auto frame = decoder.next()) {
                // Read the payload as the server reads a request, then as the client reads an error.
                try {
                    Reader reader(frame->payload);
                    reader.u8();
                    reader.str();
                    reader.strings();
                    reader.row();
                    reader.optStr();
                    reader.finish();
                } catch (const dbserver::DbError&) {
                }
                try {
                    decodeError(frame->payload);
                } catch (const dbserver::DbError&) {
                }
            }
        }
        if (decoder.wanted() == 0) __builtin_trap();
    } catch (const dbserver::DbError&) {
    }
    return 0;
}
