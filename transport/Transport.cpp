/*
 * Default put: hands the vector to putStream through readerOf, which reads the caller's bytes in
 * place.
 */
#include "transport/Transport.h"

#include "transport/MemoryTransport.h"

namespace transport {

void Transport::put(const std::string& name, const std::vector<std::uint8_t>& bytes,
                    const PutOptions& options) {
    putStream(name, bytes.size(), readerOf(bytes), options);
}

} // namespace transport
