#pragma once
// One deflate stream inflated on several threads where the stream allows it.
#include "archive/internal/Outcome.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct inflate_state;

namespace archive::engine {

// True when bytes follow the final block an inflater has just ended with: in its input, or already read
// into its bit buffer (which reads a few bytes ahead).
bool bytesFollowTheEnd(const inflate_state& inflater);

// The stream is cut into pieces after empty stored blocks (00 00 FF FF, where the writer ends each chunk of
// a large file, as a sync flush does), and each piece is inflated on a helper thread on its own, without the
// output before it. A piece's output stands only when the pieces before it stood and ended exactly at a block
// boundary, and it looked back at nothing before its start; from the first piece that fails either, the rest
// of the stream is inflated in order, as one inflater would. Any valid stream so gives exactly its bytes, and
// an invalid one fails as it would in order. Output is emitted in order, one piece at a time, by the helper
// that inflated it (while the output is still in its cache).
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
