// Where the last block of a raw deflate stream begins and where the stream
// ends, to the bit. A compressor that makes whole streams only (libdeflate)
// gives pieces that cannot simply be put one after another: each ends with
// a final block, on no byte boundary. With these two positions a piece is
// turned into one that the next can follow: its final-block bit cleared, and
// an empty stored block put after its end, which brings the stream to a byte
// boundary (what zlib's sync flush writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace archive {

struct StreamEnd {
    uint64_t final_block_bit = 0;   // the bit that marks the last block as final
    uint64_t end_bit = 0;           // the first bit after the stream
};

// Walks the blocks of a complete raw deflate stream, decoding their codes
// without producing data. Nothing when the bytes are not such a stream
// (or it runs past them).
std::optional<StreamEnd> find_stream_end(std::span<const uint8_t> stream);

// Makes a complete stream, whose end `end` gives, one that another stream
// may follow: clears its final-block bit and appends the empty stored block.
// `stream` holds exactly the bytes of the stream.
void make_joinable(std::vector<uint8_t>& stream, const StreamEnd& end);

}  // namespace archive
