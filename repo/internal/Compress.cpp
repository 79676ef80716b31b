/*
 * Wraps one reused zstd compression context and one decompression context per Codec; compress
 * builds a single frame, optionally against a raw prefix, and decompress or decompressInto rebuild
 * it only when the frame declares its content size and that size fits the caller's bound.
 */
#include "repo/internal/Compress.h"

#include "repo/Error.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_DCtx_refPrefix_advanced: a page is raw content, never a dictionary
#include <zstd.h>

namespace repo::compress {

struct Codec::State {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ~State() {
        ZSTD_freeCCtx(cctx);
        ZSTD_freeDCtx(dctx);
    }
};

Codec::Codec() : state_(std::make_unique<State>()) {
    // Construction fails when either context could not be allocated, so later calls never see a
    // null context.
    if (!state_->cctx || !state_->dctx) throw RepoError(ErrorKind::Other, "zstd: out of memory");
}
Codec::~Codec() = default;

Bytes Codec::compress(View data, int level, View prefix) {
    ZSTD_CCtx* cctx = state_->cctx;
    // Clearing parameters as well as the session keeps one call's level or prefix from carrying
    // into the next.
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0); // every blob is authenticated already
    if (!prefix.empty()) ZSTD_CCtx_refPrefix(cctx, prefix.data(), prefix.size());
    Bytes out(ZSTD_compressBound(data.size()));
    const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) throw RepoError(ErrorKind::Other, std::string("zstd: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

bool Codec::decompress(View frame, Bytes& out, size_t limit, View prefix) {
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    // A frame without a declared size, or one above limit, is refused before out is resized, so a
    // small frame cannot make it allocate beyond limit.
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > limit) return false;
    out.resize(static_cast<size_t>(size));
    return decompressInto(frame, out, prefix) == size;
}

std::optional<size_t> Codec::decompressInto(View frame, std::span<std::uint8_t> out, View prefix) {
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > out.size())
        return std::nullopt;
    ZSTD_DCtx* dctx = state_->dctx;
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    if (!prefix.empty())
        ZSTD_DCtx_refPrefix_advanced(dctx, prefix.data(), prefix.size(), ZSTD_dct_rawContent);
    const size_t n =
        ZSTD_decompressDCtx(dctx, out.data(), static_cast<size_t>(size), frame.data(), frame.size());
    // A result shorter than the declared size also counts as failure.
    if (ZSTD_isError(n) || n != size) return std::nullopt;
    return n;
}

} // namespace repo::compress
