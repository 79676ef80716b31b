#include "archive/internal/PieceInflater.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace archive::engine {
namespace {

constexpr std::uint8_t kCut[4] = {0x00, 0x00, 0xFF, 0xFF}; // LEN and NLEN of an empty stored block
constexpr size_t kHistory = 32 * 1024;                     // how far back deflate may refer
constexpr size_t kTile = 256 * 1024;                       // output room when inflating in order

// How a piece's inflation on its own ended.
enum class End {
    Boundary, // every byte used, at the end of a block: the next piece may start on its own
    Final,    // the final block ends exactly where the piece does
    Within,   // every byte used, inside a block, 32 KiB or more given: what follows goes on in order
    Failed,   // invalid on its own (it may refer back before its start), too large, or not tried
};

struct Piece {
    std::uint64_t number = 0; // in the stream's order
    bool alone = false;       // to be tried on its own
    std::vector<std::uint8_t> input;
    End end = End::Failed;
    std::vector<std::uint8_t> output; // its first `produced` bytes; kept at its size when reused
    size_t produced = 0;
    std::unique_ptr<inflate_state> inflater; // as the piece left it
};

std::unique_ptr<inflate_state> newInflater() {
    auto inflater = std::make_unique<inflate_state>();
    isal_inflate_init(inflater.get());
    inflater->crc_flag = ISAL_DEFLATE;
    return inflater;
}

// Every bit used up to the end of a block. ISA-L also ends a call that ran out of input before the next
// header as "in a header" (ISAL_BLOCK_HDR); with nothing held back, no bit of that header has been read.
// True when bytes follow the final block an inflater has just ended with: in its input, or already read into
// its bit buffer (which reads a few bytes ahead; fewer than 8 bits there are the last byte's padding).
bool bytesFollowTheEnd(const inflate_state& inflater) {
    return inflater.avail_in > 0 || inflater.read_in_length >= 8;
}

bool atBlockBoundary(const inflate_state& s) {
    return (s.block_state == ISAL_BLOCK_NEW_HDR || s.block_state == ISAL_BLOCK_HDR) &&
           s.read_in_length == 0 && s.tmp_in_size == 0;
}

void inflateAlone(Piece& piece, size_t limit) {
    if (piece.inflater) {
        isal_inflate_init(piece.inflater.get());
        piece.inflater->crc_flag = ISAL_DEFLATE;
    } else {
        piece.inflater = newInflater();
    }
    inflate_state& s = *piece.inflater;
    s.next_in = piece.input.data();
    s.avail_in = static_cast<std::uint32_t>(piece.input.size());
    auto& output = piece.output;
    output.resize(std::max(output.size(), std::min(limit, 8 * piece.input.size() + kHistory)));
    for (;;) {
        s.next_out = output.data() + piece.produced;
        s.avail_out = static_cast<std::uint32_t>(output.size() - piece.produced);
        if (isal_inflate(&s) < 0) return;
        piece.produced = output.size() - s.avail_out;
        if (s.block_state == ISAL_BLOCK_FINISH) {
            if (!bytesFollowTheEnd(s)) piece.end = End::Final; // else in order says so
            return;
        }
        if (s.avail_out > 0) { // the inflater stops only for want of input or of room
            // An inflater that goes on inside a block needs 32 KiB of history, and it has only the piece's.
            if (s.avail_in == 0)
                piece.end = atBlockBoundary(s)           ? End::Boundary
                            : piece.produced >= kHistory ? End::Within
                                                         : End::Failed;
            return;
        }
        if (output.size() >= limit) return;
        output.resize(std::min(limit, 2 * output.size()));
    }
}

// Where the input may be cut: just after its last empty stored block; 0 when it has none.
size_t lastCut(const std::vector<std::uint8_t>& input) {
    for (size_t at = input.size(); at >= sizeof kCut; --at)
        if (std::memcmp(input.data() + at - sizeof kCut, kCut, sizeof kCut) == 0) return at;
    return 0;
}

} // namespace

Outcome inflateInOrder(inflate_state& inflater, const std::uint8_t* data, size_t size,
                       std::span<std::uint8_t> room, bool& finished,
                       const std::function<Outcome(const std::uint8_t*, size_t)>& emit,
                       const std::function<Outcome(const std::string&)>& damaged) {
    inflater.next_in = const_cast<std::uint8_t*>(data);
    inflater.avail_in = static_cast<std::uint32_t>(size);
    do {
        inflater.next_out = room.data();
        inflater.avail_out = static_cast<std::uint32_t>(room.size());
        if (isal_inflate(&inflater) < 0) return damaged("its compressed data are invalid");
        if (Outcome out = emit(room.data(), room.size() - inflater.avail_out); !out.ok()) return out;
        finished = inflater.block_state == ISAL_BLOCK_FINISH;
    } while (!finished && (inflater.avail_in > 0 || inflater.avail_out == 0));
    if (finished && bytesFollowTheEnd(inflater))
        return damaged("bytes follow the end of its compressed data");
    return {};
}

struct PieceInflater::State {
    State(size_t piece, size_t limit, unsigned helperCount, Emit emitter, Damaged damagedAs)
        : pieceBytes(piece), outputLimit(limit), inFlight(helperCount + 2), emit(std::move(emitter)),
          damaged(std::move(damagedAs)) {
        try {
            for (unsigned i = 0; i < helperCount; ++i)
                helpers.emplace_back([this] { help(); });
        } catch (...) { // no thread to be had: the ones started stop first
            stop();
            throw;
        }
    }
    ~State() { stop(); }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        helpers.clear(); // joins
    }

    // A helper inflates the next piece on its own, then waits for its turn and takes it: it emits the output
    // it still has in its cache, or inflates the piece in order. Pieces are picked up in order, so the one
    // whose turn it is is always held by a helper.
    void help() {
        for (;;) {
            std::shared_ptr<Piece> piece;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !waiting.empty(); });
                if (stopping) return;
                piece = std::move(waiting.front());
                waiting.pop_front();
            }
            try {
                if (piece->alone) inflateAlone(*piece, outputLimit);
            } catch (...) { // out of memory: in order it is
                piece->end = End::Failed;
            }
            bool skip;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || taken == piece->number; });
                if (stopping) return;
                skip = !failure.ok() || thrown;
            }
            Outcome outcome;
            std::exception_ptr error;
            try {
                if (!skip) outcome = take(*piece);
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                if (!outcome.ok() && failure.ok()) failure = std::move(outcome);
                if (error && !thrown) thrown = error;
                ++taken;
                try {
                    spare.push_back(std::move(piece));
                } catch (...) { // out of memory: the piece is not used again
                }
            }
            changed.notify_all();
        }
    }

    // Makes the first `size` bytes of the uncut input a piece; `alone`: to be tried on its own.
    void submit(size_t size, bool alone) {
        std::shared_ptr<Piece> piece;
        {
            std::lock_guard lock(mutex);
            if (!spare.empty()) {
                piece = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (!piece) piece = std::make_shared<Piece>(); // else its buffers serve again: no pages to map anew
        piece->input.assign(uncut.begin(), uncut.begin() + static_cast<std::ptrdiff_t>(size));
        uncut.erase(uncut.begin(), uncut.begin() + static_cast<std::ptrdiff_t>(size));
        piece->number = submitted;
        piece->alone = alone;
        piece->end = End::Failed;
        piece->produced = 0;
        {
            std::lock_guard lock(mutex);
            waiting.push_back(std::move(piece));
        }
        ++submitted; // counted once a helper can have it
        changed.notify_all();
    }

    // Waits until at most `ahead` pieces are submitted and not yet taken, or one has failed.
    Outcome wait(std::uint64_t ahead) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return submitted - taken <= ahead || !failure.ok() || thrown; });
        if (thrown) std::rethrow_exception(thrown);
        return failure;
    }

    // In turn, on a helper: the piece's output, or the piece inflated in order.
    Outcome take(Piece& piece) {
        if (!inOrder && piece.end != End::Failed && !finished) {
            if (Outcome out = emitted(piece.output.data(), piece.produced); !out.ok()) return out;
            ++stood;
            if (piece.end == End::Final) finished = true;
            if (piece.end == End::Within) inOrder = std::move(piece.inflater);
            return {};
        }
        if (Outcome inflated = takeInOrder(piece.input.data(), piece.input.size()); !inflated.ok())
            return inflated;
        if (!finished && atBlockBoundary(*inOrder)) inOrder.reset(); // the pieces after it stand again
        return {};
    }

    // Bytes that start at a block boundary, or where the in-order inflater stopped.
    Outcome takeInOrder(const std::uint8_t* data, size_t size) {
        if (finished) return damaged("bytes follow the end of its compressed data");
        if (!inOrder) { // at a block boundary: an inflater that knows what came before
            inOrder = newInflater();
            if (!history.empty())
                isal_inflate_set_dict(inOrder.get(), history.data(),
                                      static_cast<std::uint32_t>(history.size()));
        }
        tile.resize(kTile);
        return inflateInOrder(
            *inOrder, data, size, tile, finished,
            [this](const std::uint8_t* out, size_t n) { return emitted(out, n); }, damaged);
    }

    Outcome emitted(const std::uint8_t* data, size_t size) {
        if (size == 0) return {};
        if (Outcome out = emit(data, size); !out.ok()) return out;
        if (size >= kHistory) {
            history.assign(data + size - kHistory, data + size);
        } else {
            history.insert(history.end(), data, data + size);
            if (history.size() > kHistory)
                history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kHistory));
        }
        return {};
    }

    const size_t pieceBytes, outputLimit, inFlight;
    const Emit emit;
    const Damaged damaged;

    // The caller's.
    std::vector<std::uint8_t> uncut; // input not yet in a piece
    bool cutting = true;             // false once the stream showed nowhere to cut
    std::uint64_t submitted = 0;

    // Under the mutex.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Piece>> waiting; // for a helper, in order
    std::vector<std::shared_ptr<Piece>> spare;  // taken, to be used again
    std::uint64_t taken = 0;                    // the number of the piece whose turn it is
    Outcome failure;
    std::exception_ptr thrown;
    bool stopping = false;

    // The helper's whose turn it is.
    std::unique_ptr<inflate_state> inOrder; // while the stream is inflated in order
    bool finished = false;                  // the final block has been inflated
    std::atomic<std::uint64_t> stood = 0;   // pieces whose output stood
    std::vector<std::uint8_t> history;      // the last 32 KiB emitted
    std::vector<std::uint8_t> tile;

    std::vector<std::jthread> helpers; // last: they stop before the rest goes
};

PieceInflater::PieceInflater(size_t pieceBytes, size_t outputLimit, unsigned helpers, Emit emit,
                             Damaged damaged)
    : state_(std::make_unique<State>(pieceBytes, outputLimit, std::max(helpers, 1u), std::move(emit),
                                     std::move(damaged))) {}

PieceInflater::~PieceInflater() = default;

Outcome PieceInflater::feed(const std::uint8_t* data, size_t size) {
    State& s = *state_;
    if (!s.cutting) { // in order from here: on this thread, once the pieces before are taken
        if (Outcome taken = s.wait(0); !taken.ok()) return taken;
        return s.takeInOrder(data, size);
    }
    s.uncut.insert(s.uncut.end(), data, data + size);
    while (s.cutting && s.uncut.size() >= s.pieceBytes) {
        const size_t cut = lastCut(s.uncut);
        if (cut == 0) {
            // Longer than any chunk the writer makes: not a stream cut so, in order from here.
            s.cutting = s.uncut.size() < 16 * s.pieceBytes;
            break;
        }
        s.submit(cut, true);
    }
    if (s.cutting) return s.wait(s.inFlight);
    if (Outcome taken = s.wait(0); !taken.ok()) return taken;
    const std::vector<std::uint8_t> rest = std::exchange(s.uncut, {});
    return s.takeInOrder(rest.data(), rest.size());
}

Outcome PieceInflater::finish() {
    State& s = *state_;
    if (!s.uncut.empty()) s.submit(s.uncut.size(), s.cutting);
    if (Outcome ended = s.wait(0); !ended.ok()) return ended;
    if (!s.finished) return s.damaged("its compressed data end too early");
    return {};
}

std::uint64_t PieceInflater::piecesAlone() const {
    return state_->stood;
}

} // namespace archive::engine
