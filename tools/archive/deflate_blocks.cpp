// Walks the blocks of a raw deflate stream, decoding its Huffman codes, to
// find where its last block begins and where it ends (see deflate_blocks.h).
#include "tools/archive/deflate_blocks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace archive {

namespace {

constexpr unsigned max_code_length = 15;
constexpr unsigned litlen_table_bits = 10;
constexpr unsigned distance_table_bits = 8;
constexpr unsigned code_length_table_bits = 7;   // code length codes are at most 7 bits long
constexpr uint16_t end_of_block = 256;
constexpr uint16_t last_length_symbol = 285;
constexpr uint16_t last_distance_symbol = 29;

constexpr std::array<uint8_t, 29> length_extra_bits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint8_t, 30> distance_extra_bits = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<uint8_t, 19> code_length_order = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Bits in the order deflate packs them: the lowest bit of each byte first.
// Reads past the end yield zeros; position() then exceeds the stream's
// length, which the walk checks.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    // At least 57 bits in the buffer.
    void refill() {
        if (bytes_.size() - std::min(next_, bytes_.size()) >= 8) {
            uint64_t word;
            std::memcpy(&word, bytes_.data() + next_, 8);
            buffer_ |= word << count_;
            next_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        while (count_ <= 56) {
            uint64_t byte = next_ < bytes_.size() ? bytes_[next_] : 0;
            buffer_ |= byte << count_;
            ++next_;
            count_ += 8;
        }
    }

    uint64_t peek() const { return buffer_; }
    void skip(unsigned bits) {
        buffer_ >>= bits;
        count_ -= bits;
    }
    unsigned take(unsigned bits) {
        auto value = static_cast<unsigned>(buffer_ & ((uint64_t{1} << bits) - 1));
        skip(bits);
        return value;
    }
    uint64_t position() const { return uint64_t{next_} * 8 - count_; }
    // Far enough past the end that no valid stream gets there.
    bool exhausted() const { return next_ > bytes_.size() + 8; }
    bool overrun() const { return position() > uint64_t{bytes_.size()} * 8; }

    void align_to_byte() { skip(count_ % 8); }
    // Skips whole bytes from a byte boundary.
    void skip_bytes(uint64_t count) {
        uint64_t at = position() / 8 + count;
        next_ = static_cast<size_t>(std::min<uint64_t>(at, bytes_.size() + 1));
        buffer_ = 0;
        count_ = 0;
    }

private:
    std::span<const uint8_t> bytes_;
    size_t next_ = 0;
    uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

// One slot of a decoding table, found by the next table-bits of the
// stream. Slots of codes longer than the table and slots of no code hold
// symbols above every real one, so that a single comparison finds a literal.
struct Slot {
    static constexpr uint16_t longer = 0xFFFE;
    static constexpr uint16_t unused = 0xFFFF;
    uint16_t symbol = unused;
    uint8_t skip = 0;   // the code's length, plus the extra bits of a length or distance symbol
};

enum class Alphabet { litlen, distance, code_length };

unsigned extra_bits(Alphabet alphabet, unsigned symbol) {
    if (alphabet == Alphabet::litlen && symbol > end_of_block && symbol <= last_length_symbol)
        return length_extra_bits[symbol - 257];
    if (alphabet == Alphabet::distance && symbol <= last_distance_symbol) return distance_extra_bits[symbol];
    return 0;
}

unsigned reversed(unsigned code, unsigned length) {
    unsigned result = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1) result = (result << 1) | (code & 1);
    return result;
}

// A canonical Huffman code: a table for codes up to table_bits long, and
// the counts and sorted symbols that decode the longer ones bit by bit.
template <unsigned TableBits, size_t Symbols>
class HuffmanCode {
public:
    // False for an over-subscribed code; an incomplete one leaves slots unused.
    bool build(std::span<const uint8_t> lengths, Alphabet alphabet) {
        counts_.fill(0);
        for (uint8_t length : lengths) ++counts_[length];
        counts_[0] = 0;
        int left = 1;
        for (unsigned length = 1; length <= max_code_length; ++length) {
            left = left * 2 - counts_[length];
            if (left < 0) return false;
        }
        std::array<uint16_t, max_code_length + 2> offsets{};
        for (unsigned length = 1; length <= max_code_length; ++length)
            offsets[length + 1] = static_cast<uint16_t>(offsets[length] + counts_[length]);
        for (unsigned symbol = 0; symbol < lengths.size(); ++symbol)
            if (lengths[symbol] != 0) symbols_[offsets[lengths[symbol]]++] = static_cast<uint16_t>(symbol);

        table_.fill(Slot{});
        unsigned code = 0;
        size_t index = 0;
        for (unsigned length = 1; length <= max_code_length; ++length) {
            for (unsigned k = 0; k < counts_[length]; ++k, ++code) {
                uint16_t symbol = symbols_[index++];
                unsigned bits = reversed(code, length);
                if (length <= TableBits) {
                    Slot slot{symbol, static_cast<uint8_t>(length + extra_bits(alphabet, symbol))};
                    for (unsigned at = bits; at < table_.size(); at += 1u << length) table_[at] = slot;
                } else {
                    table_[bits & (table_.size() - 1)].symbol = Slot::longer;
                }
            }
            code <<= 1;
        }
        return true;
    }

    // The next symbol, its code skipped (not its extra bits); -1 for bits
    // that are no code. Needs 15 bits in the reader's buffer.
    int decode_long(BitReader& in) const {
        uint64_t bits = in.peek();
        int code = 0, first = 0, index = 0;
        for (unsigned length = 1; length <= max_code_length; ++length) {
            code |= static_cast<int>(bits & 1);
            bits >>= 1;
            int count = counts_[length];
            if (code - count < first) {
                auto at = static_cast<size_t>(index + code - first);
                if (at >= symbols_.size()) return -1;
                in.skip(length);
                return symbols_[at];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

    const Slot& slot(uint64_t bits) const { return table_[bits & (table_.size() - 1)]; }

private:
    std::array<uint16_t, max_code_length + 1> counts_{};
    std::array<uint16_t, Symbols> symbols_{};
    std::array<Slot, size_t{1} << TableBits> table_{};
};

using LitlenCode = HuffmanCode<litlen_table_bits, 288>;
using DistanceCode = HuffmanCode<distance_table_bits, 32>;
using CodeLengthCode = HuffmanCode<code_length_table_bits, 19>;

// The symbol at the reader, with its extra bits skipped; -1 for no code.
template <typename Code>
int next_symbol(BitReader& in, const Code& code, Alphabet alphabet) {
    const Slot& slot = code.slot(in.peek());
    if (slot.symbol < Slot::longer) {
        in.skip(slot.skip);
        return slot.symbol;
    }
    if (slot.symbol == Slot::unused) return -1;
    int symbol = code.decode_long(in);
    if (symbol >= 0) in.skip(extra_bits(alphabet, static_cast<unsigned>(symbol)));
    return symbol;
}

struct BlockCodes {
    LitlenCode litlen;
    DistanceCode distance;
};

bool build_fixed_codes(BlockCodes& codes) {
    std::array<uint8_t, 288> litlen{};
    for (size_t i = 0; i < litlen.size(); ++i) litlen[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    std::array<uint8_t, 32> distance{};
    distance.fill(5);
    return codes.litlen.build(litlen, Alphabet::litlen) && codes.distance.build(distance, Alphabet::distance);
}

bool read_dynamic_codes(BitReader& in, BlockCodes& codes) {
    in.refill();
    unsigned litlen_count = in.take(5) + 257;
    unsigned distance_count = in.take(5) + 1;
    unsigned code_length_count = in.take(4) + 4;
    if (litlen_count > 286 || distance_count > 30) return false;
    std::array<uint8_t, 19> code_length_lengths{};
    for (unsigned i = 0; i < code_length_count; ++i) {
        in.refill();
        code_length_lengths[code_length_order[i]] = static_cast<uint8_t>(in.take(3));
    }
    CodeLengthCode code_lengths;
    if (!code_lengths.build(code_length_lengths, Alphabet::code_length)) return false;

    std::array<uint8_t, 286 + 30> lengths{};
    unsigned total = litlen_count + distance_count;
    for (unsigned i = 0; i < total;) {
        in.refill();
        int symbol = next_symbol(in, code_lengths, Alphabet::code_length);
        if (symbol < 0) return false;
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t repeated = 0;
        unsigned times;
        if (symbol == 16) {
            if (i == 0) return false;
            repeated = lengths[i - 1];
            times = 3 + in.take(2);
        } else if (symbol == 17) {
            times = 3 + in.take(3);
        } else {
            times = 11 + in.take(7);
        }
        if (i + times > total) return false;
        while (times-- > 0) lengths[i++] = repeated;
    }
    if (lengths[end_of_block] == 0) return false;
    auto all = std::span<const uint8_t>(lengths);
    return codes.litlen.build(all.first(litlen_count), Alphabet::litlen) &&
           codes.distance.build(all.subspan(litlen_count, distance_count), Alphabet::distance);
}

// Decodes the symbols of one block up to its end-of-block code.
bool skip_compressed_data(BitReader& in, const BlockCodes& codes) {
    for (;;) {
        in.refill();
        if (in.exhausted()) return false;
        const Slot& slot = codes.litlen.slot(in.peek());
        if (slot.symbol < end_of_block) {
            in.skip(slot.skip);
            continue;
        }
        int symbol = next_symbol(in, codes.litlen, Alphabet::litlen);
        if (symbol < 0) return false;
        if (symbol < end_of_block) continue;
        if (symbol == end_of_block) return true;
        if (symbol > last_length_symbol) return false;
        int distance = next_symbol(in, codes.distance, Alphabet::distance);
        if (distance < 0 || distance > last_distance_symbol) return false;
    }
}

}  // namespace

std::optional<StreamEnd> find_stream_end(std::span<const uint8_t> stream) {
    BitReader in(stream);
    BlockCodes fixed;
    bool fixed_built = false;
    auto dynamic = std::make_unique<BlockCodes>();
    for (;;) {
        in.refill();
        uint64_t header = in.position();
        bool final_block = in.take(1) != 0;
        unsigned type = in.take(2);
        if (type == 0) {
            in.align_to_byte();
            unsigned length = in.take(16);
            unsigned complement = in.take(16);
            if ((length ^ complement) != 0xFFFF) return std::nullopt;
            in.align_to_byte();
            in.skip_bytes(length);
        } else if (type == 1) {
            if (!fixed_built && !build_fixed_codes(fixed)) return std::nullopt;
            fixed_built = true;
            if (!skip_compressed_data(in, fixed)) return std::nullopt;
        } else if (type == 2) {
            if (!read_dynamic_codes(in, *dynamic) || !skip_compressed_data(in, *dynamic)) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (in.overrun()) return std::nullopt;
        if (final_block) return StreamEnd{header, in.position()};
    }
}

void make_joinable(std::vector<uint8_t>& stream, const StreamEnd& end) {
    stream[end.final_block_bit / 8] &= static_cast<uint8_t>(~(1u << (end.final_block_bit % 8)));
    stream.resize((end.end_bit + 7) / 8);
    if (end.end_bit % 8 != 0) stream.back() &= static_cast<uint8_t>((1u << (end.end_bit % 8)) - 1);
    // An empty stored block: three zero bits of header, the rest of the
    // byte, then its length 0 and the length's complement.
    stream.resize((end.end_bit + 3 + 7) / 8, 0);
    static constexpr std::array<uint8_t, 4> empty_stored_length = {0x00, 0x00, 0xFF, 0xFF};
    stream.insert(stream.end(), empty_stored_length.begin(), empty_stored_length.end());
}

}  // namespace archive
