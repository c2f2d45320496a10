// Little-endian fields, as every ZIP record stores its numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace archive {

// Appends fields to a growing record.
class ByteWriter {
public:
    void u8(uint8_t value) { bytes_.push_back(value); }
    void u16(uint16_t value) { put(value, 2); }
    void u32(uint32_t value) { put(value, 4); }
    void u64(uint64_t value) { put(value, 8); }
    // Appends the characters alone, with no length or terminator, so a reader must learn the count
    // from elsewhere, as ByteReader::text() does from its argument.
    void text(std::string_view value) { bytes_.insert(bytes_.end(), value.begin(), value.end()); }
    void raw(std::span<const uint8_t> value) { bytes_.insert(bytes_.end(), value.begin(), value.end()); }

    size_t size() const { return bytes_.size(); }
    std::vector<uint8_t>& bytes() { return bytes_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void put(uint64_t value, int count) {
        // Lowest byte first whatever the host's byte order: put(0x1234, 2) appends 0x34, then
        // 0x12.
        for (int i = 0; i < count; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    std::vector<uint8_t> bytes_;
};

// Reads fields from a record; a read past its end yields nothing and marks
// the reader as short, so a cut record is found once, at the end.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    uint8_t u8() { return static_cast<uint8_t>(get(1)); }
    uint16_t u16() { return static_cast<uint16_t>(get(2)); }
    uint32_t u32() { return static_cast<uint32_t>(get(4)); }
    uint64_t u64() { return get(8); }
    std::string text(size_t count) {
        // An empty result can also mean a count of zero; only short_read() tells the two apart.
        if (!has(count)) return {};
        std::string value(reinterpret_cast<const char*>(bytes_.data() + position_), count);
        position_ += count;
        return value;
    }
    // The result is a view into the record, not a copy, so it is valid only as long as the bytes
    // given to the constructor.
    std::span<const uint8_t> raw(size_t count) {
        if (!has(count)) return {};
        auto value = bytes_.subspan(position_, count);
        position_ += count;
        return value;
    }
    void skip(size_t count) {
        if (has(count)) position_ += count;
    }

    size_t position() const { return position_; }
    size_t remaining() const { return bytes_.size() - position_; }
    bool short_read() const { return short_; }

private:
    bool has(size_t count) {
        // Comparing with what remains, not adding to position_, keeps a huge count from wrapping
        // around.
        if (count > remaining()) {
            short_ = true;
            // Moving to the end makes later reads fail too: with 2 bytes left, a u32() gives 0,
            // and a u16() after it also gives 0 instead of those 2 bytes.
            position_ = bytes_.size();
            return false;
        }
        return true;
    }
    uint64_t get(int count) {
        if (!has(static_cast<size_t>(count))) return 0;
        uint64_t value = 0;
        // Each byte is widened before the shift, since an int could not hold shifts up to 56.
        for (int i = 0; i < count; ++i) value |= uint64_t{bytes_[position_ + i]} << (8 * i);
        position_ += static_cast<size_t>(count);
        return value;
    }

    std::span<const uint8_t> bytes_;
    // Never exceeds bytes_.size(), so remaining() cannot wrap.
    size_t position_ = 0;
    bool short_ = false;
};

}  // namespace archive
