/*
 * Wraps a transport and sends one line per call to the sink: the call, the name, the amount moved,
 * the elapsed milliseconds, and either "ok" or the failure's kind and message. logged times each
 * call, picks the amount from the call's result type through the amountOf overloads, and rethrows
 * a failure unchanged once it is logged.
 */
#include "transport/logging/LoggingTransport.h"

#include <chrono>

namespace transport {
namespace {

// What a call moved, for its log line.
std::string amountOf(std::uint64_t bytes) {
    return std::to_string(bytes) + " B";
}
std::string amountOf(const std::vector<std::uint8_t>& bytes) {
    return amountOf(bytes.size());
}
std::string amountOf(const std::optional<ObjectInfo>& found) {
    return found ? amountOf(found->size) : "absent";
}
std::string amountOf(const std::vector<ObjectInfo>& objects) {
    return std::to_string(objects.size()) + " objects";
}

} // namespace

// Gives the text for an error kind in a log line; Other, or any value not listed, reads "failed".
const char* describeKind(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::NotFound:
        return "not found";
    case ErrorKind::Exists:
        return "exists";
    case ErrorKind::Denied:
        return "denied";
    case ErrorKind::Full:
        return "full";
    case ErrorKind::Unavailable:
        return "unavailable";
    case ErrorKind::Garbage:
        return "garbage";
    case ErrorKind::Other:
        break;
    }
    return "failed";
}

LoggingTransport::LoggingTransport(std::unique_ptr<Transport> inner,
                                   std::function<void(const std::string&)> sink)
    : inner_(std::move(inner)), sink_(std::move(sink)) {}

template <typename Call>
auto LoggingTransport::logged(const char* call, const std::string& name, Call&& run) {
    const auto start = std::chrono::steady_clock::now();
    const auto line = [&](const std::string& amount, const std::string& outcome) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // A get of "a/b" that returns 1024 bytes in 35 ms logs "get a/b 1024 B 35 ms ok"; an empty
        // name or prefix is printed as "" so the fields stay apart.
        sink_(std::string(call) + " " + (name.empty() ? "\"\"" : name) + " " + amount + " " +
              std::to_string(elapsed) + " ms " + outcome);
    };
    try {
        auto result = run();
        line(amountOf(result), "ok");
        return result;
    } catch (const TransportError& error) {
        line("0 B", std::string("failed (") + describeKind(error.kind()) + "): " + error.what());
        throw;
    }
}

void LoggingTransport::put(const std::string& name, const std::vector<std::uint8_t>& bytes,
                           const PutOptions& options) {
    logged("put", name, [&] {
        inner_->put(name, bytes, options);
        // Both kinds of put log as "put" with the bytes sent; the count is returned only for the
        // line.
        return std::uint64_t{bytes.size()};
    });
}

void LoggingTransport::putStream(const std::string& name, std::uint64_t size, const ReaderFactory& reader,
                                 const PutOptions& options) {
    logged("put", name, [&] {
        inner_->putStream(name, size, reader, options);
        return size;
    });
}

std::vector<std::uint8_t> LoggingTransport::get(const std::string& name, std::uint64_t offset,
                                                std::optional<std::uint64_t> length) {
    return logged("get", name, [&] { return inner_->get(name, offset, length); });
}

std::optional<ObjectInfo> LoggingTransport::stat(const std::string& name) {
    return logged("stat", name, [&] { return inner_->stat(name); });
}

std::vector<ObjectInfo> LoggingTransport::list(const std::string& prefix) {
    return logged("list", prefix, [&] { return inner_->list(prefix); });
}

void LoggingTransport::remove(const std::string& name) {
    logged("remove", name, [&] {
        inner_->remove(name);
        // A remove moves no bytes, so it logs "0 B".
        return std::uint64_t{0};
    });
}

} // namespace transport
