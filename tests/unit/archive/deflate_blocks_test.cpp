// The end of a deflate stream as the block walk finds it, against zlib's own
// reading of the same stream; and pieces compressed apart that join into one
// stream zlib reads whole.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include "tools/archive/deflate_blocks.h"
#include "tools/archive/piece_compressor.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
}

Bytes text_bytes(size_t count, unsigned seed) {
    static const char* words[] = {"piece ", "stream ", "block ", "of ", "the ", "archive ", "\n", "deflate "};
    std::mt19937 generator(seed);
    Bytes bytes;
    while (bytes.size() < count) {
        std::string word = words[generator() % 8];
        bytes.insert(bytes.end(), word.begin(), word.end());
    }
    bytes.resize(count);
    return bytes;
}

struct Sample {
    const char* name;
    Bytes data;
};

std::vector<Sample> samples() {
    Bytes mixed = text_bytes(200000, 1);
    Bytes noise = random_bytes(100000, 2);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    return {{"empty", {}},
            {"one byte", {'x'}},
            {"text", text_bytes(300000, 3)},
            {"noise", random_bytes(150000, 4)},
            {"zeros", Bytes(500000, 0)},
            {"text and noise", mixed}};
}

Bytes zlib_deflate(const Bytes& data, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes libdeflate_deflate(const Bytes& data, int level) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_deflate_compress_bound(compressor, data.size()));
    out.resize(libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(compressor);
    return out;
}

struct Inflated {
    Bytes data;
    bool complete = false;
    uint64_t final_block_bit = 0;   // where zlib found the last block to begin
    uint64_t end_bit = 0;           // and the stream to end
};

// zlib, asked to stop at every block boundary, tells how many bits of the
// last byte it took are unused, and whether the block just ended was the
// last; the boundary before the last block's end is that block's start.
Inflated zlib_inflate(const Bytes& stream) {
    Inflated result;
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    z.next_in = const_cast<uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    Bytes chunk(1 << 16);
    uint64_t boundary = 0;
    for (;;) {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        int status = inflate(&z, Z_BLOCK);
        result.data.insert(result.data.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(chunk.size() - z.avail_out));
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) break;
        uint64_t position = uint64_t{z.total_in} * 8 - static_cast<uint64_t>(z.data_type & 7);
        if (z.data_type & 128) {
            if (z.data_type & 64) {
                result.complete = true;
                result.final_block_bit = boundary;
                result.end_bit = position;
                break;
            }
            boundary = position;
        }
        if (status == Z_BUF_ERROR && z.avail_out != 0) break;   // the input ran out
    }
    inflateEnd(&z);
    return result;
}

// The whole of a stream read by zlib: its data, and whether it ended.
Inflated zlib_read(const Bytes& stream) {
    Inflated result;
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    z.next_in = const_cast<uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    Bytes chunk(1 << 16);
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        status = inflate(&z, Z_NO_FLUSH);
        result.data.insert(result.data.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(chunk.size() - z.avail_out));
        if (status == Z_BUF_ERROR && z.avail_out == 0) status = Z_OK;
    }
    result.complete = status == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return result;
}

struct Maker {
    const char* name;
    Bytes (*make)(const Bytes&);
};

// Streams of every block type: stored, fixed and dynamic codes, from both
// compressors the archive tools use.
const std::vector<Maker> makers = {
    {"zlib stored", [](const Bytes& d) { return zlib_deflate(d, 0, Z_DEFAULT_STRATEGY); }},
    {"zlib fixed", [](const Bytes& d) { return zlib_deflate(d, 6, Z_FIXED); }},
    {"zlib huffman only", [](const Bytes& d) { return zlib_deflate(d, 6, Z_HUFFMAN_ONLY); }},
    {"zlib run lengths", [](const Bytes& d) { return zlib_deflate(d, 6, Z_RLE); }},
    {"zlib 1", [](const Bytes& d) { return zlib_deflate(d, 1, Z_DEFAULT_STRATEGY); }},
    {"zlib 9", [](const Bytes& d) { return zlib_deflate(d, 9, Z_DEFAULT_STRATEGY); }},
    {"libdeflate 1", [](const Bytes& d) { return libdeflate_deflate(d, 1); }},
    {"libdeflate 6", [](const Bytes& d) { return libdeflate_deflate(d, 6); }},
    {"libdeflate 12", [](const Bytes& d) { return libdeflate_deflate(d, 12); }},
};

TEST(StreamEnd, IsWhereZlibFindsItForEveryKindOfBlock) {
    for (const Maker& maker : makers) {
        for (const Sample& sample : samples()) {
            SCOPED_TRACE(std::string(maker.name) + ", " + sample.name);
            Bytes stream = maker.make(sample.data);
            Inflated reference = zlib_inflate(stream);
            ASSERT_TRUE(reference.complete);
            auto end = archive::find_stream_end(stream);
            ASSERT_TRUE(end.has_value());
            EXPECT_EQ(end->final_block_bit, reference.final_block_bit);
            EXPECT_EQ(end->end_bit, reference.end_bit);
        }
    }
}

// Each stream made joinable and followed by the next is one stream of all
// their data: the final-block bit found was the right one, and the end too.
TEST(StreamEnd, JoinableStreamsReadAsOne) {
    for (const Maker& maker : makers) {
        SCOPED_TRACE(maker.name);
        Bytes joined, expected;
        std::vector<Sample> parts = samples();
        for (size_t i = 0; i < parts.size(); ++i) {
            Bytes stream = maker.make(parts[i].data);
            if (i + 1 < parts.size()) {
                auto end = archive::find_stream_end(stream);
                ASSERT_TRUE(end.has_value()) << parts[i].name;
                archive::make_joinable(stream, *end);
                EXPECT_EQ(Bytes(stream.end() - 4, stream.end()), (Bytes{0x00, 0x00, 0xFF, 0xFF})) << parts[i].name;
            }
            joined.insert(joined.end(), stream.begin(), stream.end());
            expected.insert(expected.end(), parts[i].data.begin(), parts[i].data.end());
        }
        Inflated read = zlib_read(joined);
        EXPECT_TRUE(read.complete);   // all of it, as one stream
        EXPECT_TRUE(read.data == expected);
    }
}

TEST(StreamEnd, NothingForACutOrBrokenStream) {
    Bytes stream = libdeflate_deflate(text_bytes(100000, 5), 1);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, stream.size() / 2, stream.size() - 1}) {
        Bytes part(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
        EXPECT_FALSE(archive::find_stream_end(part).has_value()) << "cut at " << cut;
    }
    Bytes reserved_type = {0x07};   // final block of type 3, which does not exist
    EXPECT_FALSE(archive::find_stream_end(reserved_type).has_value());
    Bytes bad_stored = {0x01, 0x05, 0x00, 0x05, 0x00};   // a stored block whose length's complement is wrong
    EXPECT_FALSE(archive::find_stream_end(bad_stored).has_value());
    // Noise is read without a fault; when it happens to be a stream, zlib
    // ends it at the same bit.
    for (unsigned seed = 0; seed < 200; ++seed) {
        Bytes noise = random_bytes(1 + seed * 7, seed);
        auto end = archive::find_stream_end(noise);
        Inflated reference = zlib_inflate(noise);
        if (end && reference.complete) {
            EXPECT_EQ(end->final_block_bit, reference.final_block_bit) << "seed " << seed;
            EXPECT_EQ(end->end_bit, reference.end_bit) << "seed " << seed;
        }
    }
}

TEST(PieceCompressor, PiecesOfOneFileJoinIntoItsStream) {
    Bytes file = text_bytes(300000, 6);
    Bytes noise = random_bytes(70000, 7);
    file.insert(file.end(), noise.begin(), noise.end());
    file.insert(file.end(), 90000, 0);
    for (int level : {1, 6}) {
        archive::PieceCompressor compressor(level);
        Bytes joined;
        const size_t piece = 65536;
        for (size_t offset = 0; offset < file.size(); offset += piece) {
            size_t length = std::min(piece, file.size() - offset);
            bool last = offset + length == file.size();
            auto compressed = compressor.compress(std::span(file).subspan(offset, length),
                                                  last ? archive::PieceRole::closing : archive::PieceRole::leading);
            EXPECT_FALSE(compressed.stored);
            joined.insert(joined.end(), compressed.bytes.begin(), compressed.bytes.end());
        }
        Inflated read = zlib_read(joined);
        EXPECT_TRUE(read.complete) << "level " << level;
        EXPECT_TRUE(read.data == file) << "level " << level;
        EXPECT_LT(joined.size(), file.size());
    }
}

TEST(PieceCompressor, AWholePieceIsStoredWhenCompressionGainsNothing) {
    archive::PieceCompressor compressor(1);
    Bytes noise = random_bytes(5000, 8);
    auto stored = compressor.compress(noise, archive::PieceRole::whole);
    EXPECT_TRUE(stored.stored);
    EXPECT_TRUE(stored.bytes == noise);
    Bytes text = text_bytes(5000, 9);
    auto deflated = compressor.compress(text, archive::PieceRole::whole);
    EXPECT_FALSE(deflated.stored);
    EXPECT_TRUE(zlib_read(deflated.bytes).data == text);
    EXPECT_TRUE(compressor.compress({}, archive::PieceRole::whole).stored);
}

}  // namespace
