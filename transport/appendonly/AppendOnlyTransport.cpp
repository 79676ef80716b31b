/*
 * Every put goes to the wrapped transport as write-once, whatever options the caller passed, and
 * every remove is refused without reaching it; other calls pass straight through. refuseReplacing
 * turns the inner Exists failure into Denied only when the caller had not asked for write-once, so
 * a caller that expected Exists still gets Exists.
 */
#include "transport/appendonly/AppendOnlyTransport.h"

namespace transport {

void AppendOnlyTransport::refuseReplacing(const std::string& name, const PutOptions& options,
                                          const std::function<void()>& put) {
    try {
        put();
    } catch (const TransportError& error) {
        // A put that meant to replace is refused as a right this transport does not have.
        if (error.kind() != ErrorKind::Exists || options.writeOnce) throw;
        // For example, a plain put of a name that already exists ends as Denied, and the stored
        // object is left as it was.
        throw TransportError(ErrorKind::Denied,
                             inner_->describe() + ": " + name +
                                 " exists, and this append-only transport does not replace "
                                 "objects");
    }
}

void AppendOnlyTransport::put(const std::string& name, const std::vector<std::uint8_t>& bytes,
                              const PutOptions& options) {
    refuseReplacing(name, options, [&] { inner_->put(name, bytes, PutOptions{.writeOnce = true}); });
}

void AppendOnlyTransport::putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                                    const PutOptions& options) {
    refuseReplacing(name, options,
                    [&] { inner_->putStream(name, size, reader, PutOptions{.writeOnce = true}); });
}

// The inner transport is never asked to remove anything, so no object is ever deleted through this
// wrapper.
void AppendOnlyTransport::remove(const std::string& name) {
    throw TransportError(ErrorKind::Denied, inner_->describe() + ": removing " + name +
                                                " is refused: this transport is append-only");
}

} // namespace transport
