// Compresses one piece of a file into deflate blocks that join with the
// pieces before and after it (see piece_compressor.h).
#include "tools/archive/piece_compressor.h"

#include <algorithm>

#include <libdeflate.h>
#include <zlib.h>

#include "tools/archive/deflate_blocks.h"
#include "tools/common/failure.h"

namespace archive {

namespace {

// The walk over a stream may read a few bytes past its end.
constexpr size_t scratch_slack = 16;
// A piece this long is first tried at a few places; noise there at every
// place makes it stored.
constexpr size_t min_sampled_piece = 64 * 1024;
constexpr size_t sample_size = 4096;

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

// Stored blocks, each at most 65535 bytes; the last is final when the
// piece ends the stream. They end on a byte boundary, so the next piece's
// blocks can follow directly.
std::vector<uint8_t> stored_blocks(std::span<const uint8_t> data, bool ends_stream) {
    std::vector<uint8_t> out;
    out.reserve(data.size() + (data.size() / 65535 + 1) * 5);
    size_t at = 0;
    do {
        size_t length = std::min<size_t>(data.size() - at, 65535);
        bool final = ends_stream && at + length == data.size();
        auto length16 = static_cast<uint16_t>(length);
        uint8_t header[5] = {static_cast<uint8_t>(final ? 1 : 0), static_cast<uint8_t>(length16 & 0xFF),
                             static_cast<uint8_t>(length16 >> 8), static_cast<uint8_t>(~length16 & 0xFF),
                             static_cast<uint8_t>((~length16 >> 8) & 0xFF)};
        out.insert(out.end(), header, header + 5);
        out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + length));
        at += length;
    } while (at < data.size());
    return out;
}

}  // namespace

PieceCompressor::PieceCompressor(int level)
    : compressor_(libdeflate_alloc_compressor(level)), level_(level) {
    if (compressor_ == nullptr) throw tool::Failure("out of memory");
}

PieceCompressor::~PieceCompressor() { libdeflate_free_compressor(compressor_); }

bool PieceCompressor::looks_incompressible(std::span<const uint8_t> data) {
    if (data.size() < min_sampled_piece) return false;
    const size_t places[] = {0, (data.size() - sample_size) / 2, data.size() - sample_size};
    grow_scratch(sample_size);
    for (size_t at : places) {
        // A sample that shrinks below this size is worth compressing, and so is the piece.
        size_t room = sample_size - sample_size / 32;
        if (libdeflate_deflate_compress(compressor_, data.data() + at, sample_size, scratch_.data(), room) != 0) return false;
    }
    return true;
}

CompressedPiece PieceCompressor::compress(std::span<const uint8_t> data, PieceRole role) {
    CompressedPiece piece;
    // Noise (compressed or encrypted data) is not worth the compressor's time.
    if (looks_incompressible(data)) {
        piece.stored = role == PieceRole::whole;
        piece.bytes = piece.stored ? std::vector<uint8_t>(data.begin(), data.end())
                                   : stored_blocks(data, role == PieceRole::closing);
        return piece;
    }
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
    if (length == 0) throw tool::Failure("deflate failed");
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
    if (!deflater.ready) throw tool::Failure("out of memory");
    z_stream& z = deflater.stream;
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    for (;;) {
        z.next_out = out.data() + z.total_out;
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
        if (deflate(&z, Z_SYNC_FLUSH) == Z_STREAM_ERROR) throw tool::Failure("deflate failed");
        if (z.avail_in == 0 && z.avail_out > 0) break;
        out.resize(out.size() * 2);
    }
    out.resize(z.total_out);
    return out;
}

}  // namespace archive
