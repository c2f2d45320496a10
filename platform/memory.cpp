// A small model of DOS's conventional memory: 640 KiB in 16-byte
// paragraphs, of which DOS itself holds the lowest part. Blocks are kept in
// address order, each behind a one-paragraph header as DOS's memory control
// blocks are, so sizes and the largest free block come out as a program on
// DOS sees them. When the program starts, its own block holds all free
// memory, as DOS gives it; the program shrinks it to make room for others.
//
// The programs of one tree nest as they would in DOS's memory: each stays
// resident below the program it started, so a program's block begins above
// the levels of those that started it, and a start that leaves no room for
// the child's level is refused as DOS refuses it, "Insufficient memory".
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core.h"
#include "platform/host.h"
#include "platform/machine.h"

namespace dos {
namespace {

constexpr uint32_t memory_top = 0xA000;      // segment of the end of 640 KiB
constexpr uint32_t first_block = 0x0800;     // header of the first program's block
constexpr uint32_t header_size = 1;          // paragraphs
constexpr size_t paragraph = 16;

// What one program of a tree holds while the program it started runs: the
// block a script keeps (the 256-byte prefix, its image and stack: 1,136
// paragraphs) and its environment's copy (1 KiB), each behind its header.
constexpr uint32_t resident_paragraphs = 1136 + header_size + 64 + header_size;
// The deepest level whose program still finds a block of a level's size.
constexpr uint32_t deepest_level = (memory_top - first_block) / resident_paragraphs - 1;

// A number handed down that is no count of levels DOS's memory could hold
// names no tree this machine started.
uint16_t parse_nesting(const char* text) {
    std::string value = text != nullptr ? text : "";
    if (value.empty()) return 0;
    if (value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(value) > deepest_level) {
        core::fail(std::string(host::nesting_variable) + " holds \"" + value +
                   "\", not a count of the programs started below this one (0 to " +
                   std::to_string(deepest_level) + ")");
    }
    return static_cast<uint16_t>(std::stoul(value));
}

uint32_t own_header() {
    return first_block + core::nesting_depth() * resident_paragraphs;
}

struct Block {
    uint32_t header;       // segment of the block's header
    uint32_t size;         // paragraphs after the header
    bool used;

    Segment segment() const { return static_cast<Segment>(header + header_size); }
    uint32_t end() const { return header + header_size + size; }
};

alignas(16) std::array<std::byte, (memory_top - first_block) * paragraph> arena{};

std::vector<Block>& blocks() {
    static std::vector<Block> all{{own_header(), memory_top - own_header() - header_size, true}};
    return all;
}

uint16_t as_paragraphs(uint32_t count) {
    return static_cast<uint16_t>(std::min<uint32_t>(count, UINT16_MAX));
}

uint16_t largest_free_block() {
    uint32_t largest = 0;
    for (const Block& block : blocks()) {
        if (!block.used) largest = std::max(largest, block.size);
    }
    return as_paragraphs(largest);
}

std::vector<Block>::iterator used_block_at(Segment segment) {
    std::vector<Block>& all = blocks();
    return std::find_if(all.begin(), all.end(),
                        [segment](const Block& block) { return block.used && block.segment() == segment; });
}

// Free neighbours become one block, as DOS joins them when it walks the chain.
void join_free_blocks() {
    std::vector<Block>& all = blocks();
    for (size_t i = 0; i + 1 < all.size();) {
        if (!all[i].used && !all[i + 1].used) {
            all[i].size += header_size + all[i + 1].size;
            all.erase(all.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        } else {
            ++i;
        }
    }
}

// Cuts a block to its first `paragraphs`; the rest, if it holds a header,
// becomes a free block behind it.
void split_block(size_t index, uint32_t paragraphs) {
    std::vector<Block>& all = blocks();
    uint32_t rest = all[index].size - paragraphs;
    if (rest < header_size) return;
    all[index].size = paragraphs;
    Block free_rest{all[index].end(), rest - header_size, false};
    all.insert(all.begin() + static_cast<std::ptrdiff_t>(index) + 1, free_rest);
    join_free_blocks();
}

}  // namespace

// DOS's first fit: the lowest free block large enough.
Allocation allocate_memory(uint16_t paragraphs) {
    join_free_blocks();
    std::vector<Block>& all = blocks();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].used || all[i].size < paragraphs) continue;
        all[i].used = true;
        split_block(i, paragraphs);
        return {all[i].segment(), Error::none, 0};
    }
    return {0, Error::insufficient_memory, largest_free_block()};
}

Error free_memory(Segment segment) {
    auto block = used_block_at(segment);
    if (block == blocks().end()) return Error::invalid_block;
    block->used = false;
    join_free_blocks();
    return Error::none;
}

// A block grows into the free block behind it; when that is not enough,
// DOS reports the most the block could hold.
Allocation resize_memory(Segment segment, uint16_t paragraphs) {
    join_free_blocks();
    auto block = used_block_at(segment);
    if (block == blocks().end()) return {0, Error::invalid_block, 0};
    size_t index = static_cast<size_t>(block - blocks().begin());
    std::vector<Block>& all = blocks();
    if (paragraphs > all[index].size) {
        bool free_behind = index + 1 < all.size() && !all[index + 1].used;
        uint32_t room = all[index].size + (free_behind ? header_size + all[index + 1].size : 0);
        if (room < paragraphs) return {0, Error::insufficient_memory, as_paragraphs(room)};
        all[index].size = room;
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(index) + 1);
    }
    split_block(index, paragraphs);
    return {segment, Error::none, 0};
}

Segment program_segment() {
    return static_cast<Segment>(own_header() + header_size);
}

std::byte* memory_at(Segment segment) {
    if (segment < first_block || segment >= memory_top) return nullptr;
    return arena.data() + (segment - first_block) * paragraph;
}

namespace core {

uint16_t nesting_depth() {
    static const uint16_t depth = parse_nesting(std::getenv(host::nesting_variable));
    return depth;
}

bool room_for_child() {
    return nesting_depth() < deepest_level;
}

}  // namespace core

}  // namespace dos
