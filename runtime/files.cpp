// Files and directories: the one file search, copying and showing files,
// deleting by pattern, line input, making and changing directories, and the
// one printed runtime error.
//
// Every failure is silent except where a person must learn that a file was
// not written or a directory not entered: those print the DOS error line.
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/script.h"

namespace {

// A found name is at most "NAME.EXT": 12 characters.
constexpr size_t found_name_max = 12;
constexpr const char* all_files = "*.*";

bool is_blank_pattern(Text pattern) {
    return pattern[0] == '\0' || (pattern[0] == ' ' && pattern[1] == '\0');
}

// Whether the full name of any match, the pattern's directory part and a
// found name of up to 12 characters, fits the pattern buffer.
bool full_name_fits(size_t name_position) {
    return name_position + found_name_max + 1 <= dos::max_path;
}

bool name_part_has_wildcard(const FindState& find) {
    return std::strpbrk(find.pattern + find.name_position, "?*") != nullptr;
}

// Writes the found name over the pattern's name part. A name too long for
// the buffer is passed over for the next match, never cut.
bool place_found_name(FindState& find) {
    for (;;) {
        const size_t length = std::strlen(find.record.name);
        if (find.name_position + length + 1 <= dos::max_path) {
            std::memcpy(find.pattern + find.name_position, find.record.name, length + 1);
            return true;
        }
        if (dos::find_next() != dos::Error::none) return false;
    }
}

// Copies the pattern into the buffer and sets the name position; a pattern
// that leaves no room for a full name is refused.
bool load_pattern(FindState& find, Text pattern) {
    const size_t length = pattern.size();
    // The machine takes "/" as "\", so it ends a directory part as well: a
    // found name must land after it, or "C:/DATA/*.*" would give names in
    // C's current directory.
    const size_t name_position = dos::last_component_start(std::string_view(pattern.c_str(), length));
    if (length + 1 > dos::max_path || !full_name_fits(name_position)) return false;
    std::memcpy(find.pattern, pattern.c_str(), length + 1);
    find.name_position = static_cast<uint16_t>(name_position);
    return true;
}

// Searches for the pattern buffer as it stands, ordinary files only.
bool search_buffer(FindState& find) {
    if (dos::find_first(find.pattern, 0) != dos::Error::none) return false;
    return place_found_name(find);
}

// Takes the pattern as a directory: "PATTERN\*.*". A directory whose full
// names could not fit is not searched.
bool retry_as_directory(FindState& find) {
    const size_t length = std::strlen(find.pattern);
    if (!full_name_fits(length + 1)) return false;
    find.pattern[length] = '\\';
    std::memcpy(find.pattern + length + 1, all_files, std::strlen(all_files) + 1);
    find.name_position = static_cast<uint16_t>(length + 1);
    return search_buffer(find);
}

bool run_search(FindState& find, Text pattern) {
    if (pattern.cut() || is_blank_pattern(pattern)) return false;
    if (!load_pattern(find, pattern)) return false;
    const size_t length = std::strlen(find.pattern);
    if (length > 0 && find.pattern[length - 1] == '\\') std::strcat(find.pattern, all_files);
    if (search_buffer(find)) return true;
    if (name_part_has_wildcard(find)) return false;
    return retry_as_directory(find);
}

// ---------------------------------------------------------------- copying

constexpr uint16_t copy_buffer_paragraphs = 4095;
constexpr size_t paragraph_bytes = 16;

struct CopyBuffer {
    dos::Segment segment = 0;
    uint16_t bytes = 0;
    bool held = false;
};

// 4095 paragraphs, or the largest free block when that much is not free.
// Without one, the copy cannot be made and says why.
CopyBuffer take_copy_buffer(ScriptContext& ctx) {
    uint16_t paragraphs = copy_buffer_paragraphs;
    dos::Allocation got = dos::allocate_memory(paragraphs);
    if (got.error == dos::Error::insufficient_memory && got.largest_free > 0) {
        paragraphs = got.largest_free;
        got = dos::allocate_memory(paragraphs);
    }
    if (got.error != dos::Error::none) {
        report_dos_error(ctx, got.error);
        return {};
    }
    return {got.segment, static_cast<uint16_t>(paragraphs * paragraph_bytes), true};
}

void give_back(ScriptContext& ctx, const CopyBuffer& buffer) {
    const dos::Error error = dos::free_memory(buffer.segment);
    if (error != dos::Error::none) report_dos_error(ctx, error);
}

bool is_console(Text name) { return std::strcmp(name.c_str(), "CON") == 0; }

bool source_is_newer(dos::FileStamp source, dos::FileStamp destination) {
    if (source.date != destination.date) return source.date > destination.date;
    return source.time > destination.time;
}

// Copying a file onto itself would empty it before the first read.
bool same_file(Text source, Text destination) {
    const auto a = dos::resolve(source.c_str());
    const auto b = dos::resolve(destination.c_str());
    return a.ok() && b.ok() && a.value.host_path == b.value.host_path;
}

enum class Destination { ready, skipped };

// Leaves the destination an empty file open for writing, unless it is to be
// left alone (cannot be created, or with only-newer not older than source).
Destination open_destination(Text destination, dos::Handle source, uint8_t only_newer,
                             dos::Handle& out) {
    const auto opened = dos::open_file(destination.c_str(), dos::OpenMode::write);
    if (opened.ok()) {
        bool replace = true;
        if (only_newer != 0) {
            const auto from = dos::get_file_stamp(source);
            const auto to = dos::get_file_stamp(opened.value);
            replace = from.ok() && to.ok() && source_is_newer(from.value, to.value);
        }
        dos::close_file(opened.value);
        if (!replace) return Destination::skipped;
    }
    const auto created = dos::create_file(destination.c_str(), 0);
    if (!created.ok()) return Destination::skipped;
    out = created.value;
    return Destination::ready;
}

// Moves the source's bytes through the buffer. Returns the DOS error that
// ended the copy early, or none. A write that stores fewer bytes than it was
// given means the disk is full; DOS reports no code for that, so it counts as
// access denied.
dos::Error pump(dos::Handle source, dos::Handle destination, const CopyBuffer& buffer) {
    std::byte* bytes = dos::memory_at(buffer.segment);
    for (;;) {
        const auto got = dos::read_file(source, bytes, buffer.bytes);
        if (!got.ok()) return got.error;
        if (got.value == 0) return dos::Error::none;
        const auto put = dos::write_file(destination, bytes, got.value);
        if (!put.ok()) return put.error;
        if (put.value != got.value) return dos::Error::access_denied;
    }
}

// The copy proper, with the buffer held and the source open.
void copy_open_source(ScriptContext& ctx, dos::Handle source, Text destination_name,
                      uint8_t only_newer, const CopyBuffer& buffer) {
    if (is_console(destination_name)) {
        const dos::Error error = pump(source, dos::stdout_handle, buffer);
        if (error != dos::Error::none) report_dos_error(ctx, error);
        return;
    }
    dos::Handle destination = 0;
    if (open_destination(destination_name, source, only_newer, destination) == Destination::skipped) {
        return;
    }
    const dos::Error error = pump(source, destination, buffer);
    if (error != dos::Error::none) {
        // No half file is left looking whole.
        dos::close_file(destination);
        dos::delete_file(destination_name.c_str());
        report_dos_error(ctx, error);
        return;
    }
    const auto stamp = dos::get_file_stamp(source);
    if (stamp.ok()) dos::set_file_stamp(destination, stamp.value);
    dos::close_file(destination);
}

// ----------------------------------------------------------- line input

void close_reader(LineReader& reader) {
    if (!reader.open) return;
    dos::close_file(reader.handle);
    reader.open = false;
}

const char* skip_blanks(const char* s) {
    while (*s == ' ') ++s;
    return s;
}

void open_reader(LineReader& reader, Text file_name) {
    close_reader(reader);
    if (file_name.cut()) return;   // a cut name names no file
    const auto opened = dos::open_file(skip_blanks(file_name.c_str()), dos::OpenMode::read);
    if (!opened.ok()) return;
    reader.open = true;
    reader.handle = opened.value;
    reader.end = 0;
    reader.seekable = dos::seek_file(reader.handle, 0, dos::Origin::current).ok();
}

// The bytes of a line up to its LF, CRs dropped, until the variable is
// full; how many bytes it took from the block, and whether the LF was one.
struct LineTaken {
    size_t used = 0;
    bool ended = false;
};

LineTaken take_line_bytes(const char* block, size_t count, StrVar& destination, size_t& stored) {
    LineTaken taken;
    while (taken.used < count && stored < str_capacity) {
        const char byte = block[taken.used++];
        if (byte == '\r') continue;
        if (byte == '\n') {
            taken.ended = true;
            break;
        }
        destination.bytes[stored++] = byte;
    }
    return taken;
}

// ----------------------------------------------------------- directories

void echo_directory(ScriptContext& ctx, char letter, const std::string& directory) {
    const char drive[] = {letter, ':', '\\', '\0'};
    echo(ctx, join({drive, directory.c_str()}));
    echo(ctx, "\n\r");
}

// The query form: the current directory of a drive (0 = the current one).
void print_current_directory(ScriptContext& ctx, char letter) {
    if (letter < 'A' || letter > 'Z') {
        report_dos_error(ctx, dos::Error::invalid_drive);
        return;
    }
    const auto drive = static_cast<uint8_t>(letter - 'A' + 1);
    const auto directory = dos::current_directory(drive);
    if (!directory.ok()) {
        report_dos_error(ctx, directory.error);
        return;
    }
    echo_directory(ctx, letter, directory.value);
}

struct ErrorText {
    dos::Error code;
    const char* text;
};

constexpr ErrorText error_texts[] = {
    {dos::Error::invalid_function, "Invalid function number"},
    {dos::Error::file_not_found, "File not found"},
    {dos::Error::path_not_found, "Path not found"},
    {dos::Error::too_many_open_files, "Too many open files"},
    {dos::Error::access_denied, "Access denied"},
    {dos::Error::invalid_handle, "Invalid handle"},
    {dos::Error::memory_blocks_destroyed, "Memory control blocks destroyed"},
    {dos::Error::insufficient_memory, "Insufficient memory"},
    {dos::Error::invalid_block, "Invalid memory block address"},
    {dos::Error::invalid_environment, "Invalid environment"},
    {dos::Error::invalid_format, "Invalid format"},
    {dos::Error::invalid_access, "Invalid access code"},
    {dos::Error::invalid_data, "Invalid data"},
    {dos::Error::invalid_drive, "Invalid drive specified"},
    {dos::Error::remove_current_directory, "Attempted to remove the current directory"},
    {dos::Error::not_same_device, "Not same device"},
    {dos::Error::no_more_files, "No more files"},
};

const char* error_text(dos::Error code) {
    for (const ErrorText& entry : error_texts) {
        if (entry.code == code) return entry.text;
    }
    return nullptr;
}

}  // namespace

// ------------------------------------------------------------------- search

bool find_first(ScriptContext& ctx, Text pattern) {
    FindState& find = ctx.find;
    dos::set_transfer_area(&find.record);
    find.refused = !run_search(find, pattern);
    if (find.refused) find.pattern[0] = '\0';
    return !find.refused;
}

bool find_next(ScriptContext& ctx) {
    FindState& find = ctx.find;
    dos::set_transfer_area(&find.record);
    if (find.refused) return false;   // no search is running
    if (dos::find_next() != dos::Error::none) {
        find.refused = true;
        find.pattern[0] = '\0';
        return false;
    }
    if (place_found_name(find)) return true;
    find.refused = true;
    find.pattern[0] = '\0';
    return false;
}

const char* found_name(const ScriptContext& ctx) { return ctx.find.pattern; }

// -------------------------------------------------------------------- files

void copy_file(ScriptContext& ctx, Text source, Text destination, uint8_t only_newer) {
    if (source.cut() || destination.cut()) return;
    if (!is_console(destination) && same_file(source, destination)) return;
    const CopyBuffer buffer = take_copy_buffer(ctx);
    if (!buffer.held) return;
    const auto opened = dos::open_file(source.c_str(), dos::OpenMode::read);
    if (opened.ok()) {
        copy_open_source(ctx, opened.value, destination, only_newer, buffer);
        dos::close_file(opened.value);
    }
    give_back(ctx, buffer);
}

void show_file(ScriptContext& ctx, Text pattern) {
    for (bool found = find_first(ctx, pattern); found; found = find_next(ctx)) {
        copy_file(ctx, found_name(ctx), "CON", 0);
    }
}

void delete_files(ScriptContext& ctx, Text pattern) {
    for (bool found = find_first(ctx, pattern); found; found = find_next(ctx)) {
        dos::delete_file(found_name(ctx));
    }
}

// -------------------------------------------------------------- line input

void read_line(ScriptContext& ctx, StrVar& destination, Text file_name) {
    LineReader& reader = ctx.reader;
    if (file_name.cut() || *skip_blanks(file_name.c_str()) != '\0') open_reader(reader, file_name);

    destination.cut = false;
    size_t stored = 0;
    if (!reader.open) {
        reader.end = 1;
        reader.unended = false;
        reader.filled = false;
        destination.bytes[0] = '\0';
        return;
    }
    // The file position ends just after the last byte taken, so a cut line
    // goes on at the next call: a file is read a block at a time and the
    // position moved back over what the line did not take; a device gives
    // one byte per read.
    constexpr uint16_t file_block = 128;
    const uint16_t block_size = reader.seekable ? file_block : 1;
    bool line_ended = false;
    while (stored < str_capacity) {
        char block[file_block];
        const auto got = dos::read_file(reader.handle, block, block_size);
        if (!got.ok() || got.value == 0) {
            reader.end = 1;
            break;
        }
        const LineTaken taken = take_line_bytes(block, got.value, destination, stored);
        const auto unused = static_cast<int32_t>(got.value - taken.used);
        if (unused > 0 && !dos::seek_file(reader.handle, -unused, dos::Origin::current).ok()) {
            reader.end = 1;
            break;
        }
        line_ended = taken.ended;
        if (taken.ended) break;
    }
    destination.bytes[stored] = '\0';
    reader.unended = reader.end != 0 && stored > 0;
    reader.filled = !line_ended && reader.end == 0;
}

namespace {

// Reads what is left of a line that filled its text, up to its line break
// or the end of the file; whether anything but that line break was left.
bool rest_of_line_read(ScriptContext& ctx) {
    bool anything_left = false;
    StrVar rest;
    while (ctx.reader.filled) {
        read_line(ctx, rest, "");
        if (!str_equal(rest, "")) anything_left = true;
    }
    return anything_left;
}

}  // namespace

void read_list_line(ScriptContext& ctx, StrVar& destination, Text file_name, Text list_name) {
    read_line(ctx, destination, file_name);
    while (ctx.reader.filled) {
        if (!rest_of_line_read(ctx)) {
            // Exactly 127 characters: the line is whole, and when the file
            // ended behind them it ended without a line break.
            ctx.reader.unended = ctx.reader.end != 0;
            return;
        }
        error_line(ctx, {"a line of ", list_name, ", ", destination,
                         "..., is longer than a list line can be and is not run"});
        if (ctx.reader.end != 0) {
            str_set(destination, "");
            ctx.reader.unended = false;
            return;
        }
        read_line(ctx, destination, "");
    }
}

void read_at_end(ScriptContext& ctx) { ctx.status = ctx.reader.end; }

void report_unended_line(const ScriptContext& ctx, Text file_name, Text line, LastLine use) {
    if (!ctx.reader.unended) return;
    error_line(ctx, {"the last line of ", file_name, ", ", line, ", ends without a line break and ",
                     use == LastLine::not_run ? "is not run" : "is run all the same, as the list's first line"});
}

void read_close(ScriptContext& ctx) { close_reader(ctx.reader); }

// -------------------------------------------------------------- directories

void make_dir(ScriptContext&, Text directory) {
    if (directory.cut()) return;
    dos::make_directory(directory.c_str());
}

void change_dir(ScriptContext& ctx, Text argument) {
    if (argument.cut()) {
        report_dos_error(ctx, dos::Error::path_not_found);
        return;
    }
    if (argument[0] == '\0') {
        print_current_directory(ctx, static_cast<char>('A' + dos::current_drive()));
        return;
    }
    if (is_drive_name(argument)) {
        print_current_directory(ctx, dos::upper(argument[0]));
        return;
    }
    const dos::Error error = dos::change_directory(argument.c_str());
    if (error != dos::Error::none) report_dos_error(ctx, error);
}

void report_dos_error(ScriptContext& ctx, dos::Error code) {
    echo(ctx, "*** ERROR ***  ");
    if (const char* text = error_text(code)) {
        echo(ctx, text);
    } else {
        StrVar number;
        num_format(static_cast<uint16_t>(code), number);
        echo(ctx, join({"Unknown error ", number}));
    }
    echo(ctx, "\n\r");
}
