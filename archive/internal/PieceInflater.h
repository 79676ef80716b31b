#pragma once
// One deflate stream inflated on several threads where the stream allows it.
#include "archive/internal/Outcome.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

struct inflate_state;

namespace archive::engine {

// Inflates `size` bytes in order through `inflater`, a room's worth at a time, emitting what each gives;
// `finished` turns true with the final block. Damaged when the data are invalid or bytes follow the end.
Outcome inflateInOrder(inflate_state& inflater, const std::uint8_t* data, size_t size,
                       std::span<std::uint8_t> room, bool& finished,
                       const std::function<Outcome(const std::uint8_t*, size_t)>& emit,
                       const std::function<Outcome(const std::string&)>& damaged);

class PieceInflater {
  public:
    using Emit = std::function<Outcome(const std::uint8_t*, size_t)>;
    using Damaged = std::function<Outcome(const std::string&)>;

    // Pieces of about `pieceBytes` of input; a piece that would give more than `outputLimit` bytes is
    // inflated in order instead, so that memory stays bounded. A stream with nowhere to cut in 16 pieces'
    // worth is inflated in order from there, on the caller's thread.
    PieceInflater(size_t pieceBytes, size_t outputLimit, unsigned helpers, Emit emit, Damaged damaged);
    ~PieceInflater();
    PieceInflater(const PieceInflater&) = delete;
    PieceInflater& operator=(const PieceInflater&) = delete;

    // The next bytes of the stream; some output may be emitted meanwhile.
    Outcome feed(const std::uint8_t* data, size_t size);
    // The stream's bytes have all been fed: the rest is inflated and emitted, and the stream must have ended
    // with its final block there.
    Outcome finish();
    // Pieces whose output stood, inflated on their own.
    std::uint64_t piecesAlone() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace archive::engine
