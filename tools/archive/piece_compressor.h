// Compresses the pieces a file is cut into, each on its own, so that
// pieces can be compressed on many CPUs at once and still join into the one
// deflate stream of the file's entry: every piece but the last ends on a
// byte boundary with its blocks not final (as zlib's sync flush leaves a
// stream), the last ends the stream. Pieces are compressed with libdeflate,
// for its speed; zlib stands in where a piece's end cannot be found. A piece
// that is noise at each of a few places tried is stored as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct libdeflate_compressor;

namespace archive {

enum class PieceRole {
    whole,     // a file's only piece: a complete stream, or the bytes stored
    leading,   // any piece of a longer file but its last: another follows
    closing,   // the last piece of a longer file: it ends the stream
};

struct CompressedPiece {
    std::vector<uint8_t> bytes;
    bool stored = false;   // a whole piece that compression made no smaller, as it is
};

// One for each worker: it holds the compressor's state and a buffer.
class PieceCompressor {
public:
    explicit PieceCompressor(int level);   // 1 fastest to 9 smallest
    ~PieceCompressor();
    PieceCompressor(const PieceCompressor&) = delete;
    PieceCompressor& operator=(const PieceCompressor&) = delete;

    CompressedPiece compress(std::span<const uint8_t> data, PieceRole role);

private:
    bool looks_incompressible(std::span<const uint8_t> data);
    void grow_scratch(size_t size);
    std::vector<uint8_t> deflate_leading_with_zlib(std::span<const uint8_t> data) const;

    libdeflate_compressor* compressor_;
    int level_;
    std::vector<uint8_t> scratch_;
};

}  // namespace archive
