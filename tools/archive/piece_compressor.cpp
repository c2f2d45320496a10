#include "tools/archive/piece_compressor.h"

#include <algorithm>

#include <libdeflate.h>
#include <zlib.h>

#include "tools/archive/deflate_blocks.h"
#include "tools/archive/failure.h"

namespace archive {

namespace {

// The walk over a stream may read a few bytes past its end.
constexpr size_t scratch_slack = 16;

struct ZlibDeflater {
    z_stream stream{};
    bool ready = false;
    explicit ZlibDeflater(int level) {
        ready = deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~ZlibDeflater() {
        if (ready) deflateEnd(&stream);
    }
    ZlibDeflater(const ZlibDeflater&) = delete;
    ZlibDeflater& operator=(const ZlibDeflater&) = delete;
};

}  // namespace

PieceCompressor::PieceCompressor(int level)
    : compressor_(libdeflate_alloc_compressor(level)), level_(level) {
    if (compressor_ == nullptr) throw Failure("out of memory");
}

PieceCompressor::~PieceCompressor() { libdeflate_free_compressor(compressor_); }

CompressedPiece PieceCompressor::compress(std::span<const uint8_t> data, PieceRole role) {
    CompressedPiece piece;
    if (role == PieceRole::whole) {
        // Only what comes out smaller than the bytes themselves is kept.
        grow_scratch(data.size());
        size_t length = data.empty() ? 0
                                     : libdeflate_deflate_compress(compressor_, data.data(), data.size(), scratch_.data(),
                                                                   data.size() - 1);
        piece.stored = length == 0;
        if (piece.stored)
            piece.bytes.assign(data.begin(), data.end());
        else
            piece.bytes.assign(scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(length));
        return piece;
    }
    size_t bound = libdeflate_deflate_compress_bound(compressor_, data.size());
    grow_scratch(bound + scratch_slack);
    size_t length = libdeflate_deflate_compress(compressor_, data.data(), data.size(), scratch_.data(), bound);
    if (length == 0) throw Failure("deflate failed");
    if (role == PieceRole::closing) {
        piece.bytes.assign(scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(length));
        return piece;
    }
    auto end = find_stream_end(std::span(scratch_).first(length));
    if (!end) {
        piece.bytes = deflate_leading_with_zlib(data);
        return piece;
    }
    piece.bytes.reserve(length + 8);
    piece.bytes.assign(scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(length));
    make_joinable(piece.bytes, *end);
    return piece;
}

void PieceCompressor::grow_scratch(size_t size) {
    // Only grown, never shrunk: a smaller piece must not zero it afresh.
    if (scratch_.size() < size) scratch_.resize(size);
}

std::vector<uint8_t> PieceCompressor::deflate_leading_with_zlib(std::span<const uint8_t> data) const {
    ZlibDeflater deflater(std::min(level_, 9));
    if (!deflater.ready) throw Failure("out of memory");
    z_stream& z = deflater.stream;
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    for (;;) {
        z.next_out = out.data() + z.total_out;
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
        if (deflate(&z, Z_SYNC_FLUSH) == Z_STREAM_ERROR) throw Failure("deflate failed");
        if (z.avail_in == 0 && z.avail_out > 0) break;
        out.resize(out.size() * 2);
    }
    out.resize(z.total_out);
    return out;
}

}  // namespace archive
