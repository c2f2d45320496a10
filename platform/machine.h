// The machine: the DOS and BIOS services that drivepack's runtime and tools
// call on, brought to a POSIX host.
//
// Callers speak DOS: drive numbers (0 = A), DOS names ("C:\WORK\FILE.TXT",
// "/" taken as "\"), DOS handles, DOS error codes. Nothing in this header
// names a host type; the host side lives in the .cpp files of platform/.
//
// Drive L is the host directory named by DRIVEPACK_L; C and Z default to the
// host root "/". The current drive and each drive's current directory belong
// to the whole process tree and live in the state file named by
// DRIVEPACK_MACHINE (see start_program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_rules.h"   // DOS's sizes, FileStamp, and the rules of names

namespace dos {

// DOS error codes as INT 21h returns them in AX with the carry flag set.
enum class Error : uint16_t {
    none = 0,
    invalid_function = 1,
    file_not_found = 2,
    path_not_found = 3,
    too_many_open_files = 4,
    access_denied = 5,
    invalid_handle = 6,
    memory_blocks_destroyed = 7,
    insufficient_memory = 8,
    invalid_block = 9,
    invalid_environment = 10,
    invalid_format = 11,
    invalid_access = 12,
    invalid_data = 13,
    invalid_drive = 15,
    remove_current_directory = 16,
    not_same_device = 17,
    no_more_files = 18,
};

template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error error = Error::none;
    bool ok() const { return error == Error::none; }
};

using Handle = uint16_t;
inline constexpr Handle stdin_handle = 0;
inline constexpr Handle stdout_handle = 1;
inline constexpr Handle stderr_handle = 2;

// ---------------------------------------------------------------- start and end

// What a program started on the machine was handed: the program segment
// prefix's command tail (length byte, text, CR), its two FCBs, and its
// environment block.
struct Fcb {                                  // 37 bytes, as DOS lays it out
    uint8_t drive = 0;                        // 0 = none, 1 = A
    char name[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    char ext[3] = {' ', ' ', ' '};
    uint8_t rest[25] = {};
};
static_assert(sizeof(Fcb) == 37);

struct CommandTail {                          // 128 bytes
    uint8_t length = 0;                       // characters before the CR
    char text[127] = {'\r'};                  // the tail, then CR
};
static_assert(sizeof(CommandTail) == 128);

struct ProgramPrefix {
    CommandTail tail;
    Fcb fcb1;
    Fcb fcb2;
};

enum class StartKind {
    program,       // a program of the suite: takes its tail as DOS handed it
    tool,          // an outside tool: reads its host arguments
    interpreter,   // the command interpreter: a tool that changes the machine as a program does
};

// Attaches this process to the machine. Called first by every program and
// tool. A process started without DRIVEPACK_MACHINE creates a state file from
// its host working directory, exports it to its children and removes it at
// its end. One live process tree holds a state file at a time: a program or
// the interpreter whose state file another tree holds (or tools of another
// tree read) prints one line naming that tree on standard error and ends with
// exit code 2; tools started side by side read one state file together. When the working directory lies on no drive, prints one line on
// standard error and ends with exit code 2. A suite program started by
// another one receives the exact tail bytes; one started from a host shell
// gets one blank and its arguments joined by blanks (quoted when they hold a
// blank or a TAB); a tail that does not fit is refused (exit code 2).
void start_program(int argc, char** argv, StartKind kind);

const ProgramPrefix& program_prefix();
// Whether a parent on the machine handed over the tail byte for byte; a
// process started from a host shell built it from its arguments instead.
bool tail_was_handed();

// The work files of the machine's current directory ("Listj", the lists)
// for this process tree alone, as a program that uses them takes them at its
// start: nothing when this tree holds the directory now, its own children
// included; else why not, in words for a message ("C:\P is in use by another
// run, backrun (process 4242), until it ends"). Held until the tree ends; a
// killed tree frees it. Nothing is written into the directory.
std::optional<std::string> hold_current_directory();

// The directory of the file `dos_file` for this process tree, as the
// archiver's writers take it (the writer's lock of that directory): a
// program that writes one archive in several runs of the archiver holds its
// directory from the first to the last, so that no writer or mover of
// another tree comes in between; its own children write on. Waits while
// another tree holds the directory. The directory and those above it are
// made when missing, as the archiver makes them. False when the directory
// cannot be made or held: the archiver's own lock is then all there is.
bool hold_directory_of(std::string_view dos_file);

// Whether this process inherited the hold that its tree's
// hold_current_directory took on the host directory: a writer in the
// tree's own start directory need not wait for the tree's lock on it, which
// already keeps every other tree's writers out.
bool directory_held_by_this_tree(const std::string& host_directory);

// INT 21h 4Ch: ends the process with the exit code. Flushes the console and
// removes a state file that this process created.
[[noreturn]] void terminate(uint8_t exit_code);

// -------------------------------------------------------------- drives and names

// INT 21h 19h: the current drive, 0 = A.
uint8_t current_drive();
// The drive a DOS name lies on: the one its letter names ("A:\X"), else
// the current drive.
uint8_t drive_of_name(std::string_view dos_name);
// INT 21h 0Eh: selects the drive (0 = A); a drive that does not exist
// changes nothing. Returns the number of drive letters (26).
uint8_t select_drive(uint8_t drive);
// Whether a drive letter is mapped to an existing host directory.
bool drive_exists(uint8_t drive);
// INT 21h 47h: the current directory of a drive (0 = default, 1 = A), in upper
// case, without drive and leading backslash; empty at the root.
Result<std::string> current_directory(uint8_t drive);
// INT 21h 3Bh, 39h, 3Ah, 41h.
Error change_directory(std::string_view path);
Error make_directory(std::string_view path);
Error remove_directory(std::string_view path);
Error delete_file(std::string_view path);
// INT 21h 56h: renames a file within one drive.
Error rename_file(std::string_view from, std::string_view to);

// The host side of DOS names, for the tools and the program starter.
struct HostName {
    std::string host_path;   // the host file or directory the DOS name leads to
    std::string dos_path;    // the full DOS name, upper case: "C:\WORK\FILE.TXT"
    bool exists = false;     // whether host_path names an existing entry
};
// Resolves a DOS name, relative ones against the machine's current drive and
// directory, one component at a time without regard to letter case. A
// missing last component names the entry to create, and is path_not_found
// when DOS could not make it (an empty base name such as ".ZIP", a wildcard,
// a control byte, a character DOS forbids); a missing directory on the way
// is path_not_found; an unmapped drive is invalid_drive. A tool
// works on the host file, so the name may be as long as a DOS text carries
// (127 bytes), past the 63-character directories of DOS's own calls; a
// longer one is path_not_found.
Result<HostName> resolve(std::string_view dos_name);
// The DOS name of a host path through the drive map (the longest root wins,
// then the earlier letter), or nothing when no drive holds it.
std::optional<std::string> dos_name_of_host(std::string_view host_path);
// "DRIVEPACK_A" for drive 0: the variable that maps a drive.
std::string drive_variable(uint8_t drive);
// Why a drive that does not exist is not there, in words for a message:
// "drive Q: is not mapped: set DRIVEPACK_Q to a host directory", or, when its
// variable is set, what it names and what is wrong with that.
std::string missing_drive_text(uint8_t drive);

// --------------------------------------------------------------------- files

enum class OpenMode : uint8_t { read = 0, write = 1, read_write = 2 };
enum class Origin : uint8_t { start = 0, current = 1, end = 2 };

// INT 21h 3Ch, 3Dh, 3Eh, 3Fh, 40h, 42h, 45h, 46h, 5700h, 5701h.
// A read-only file (no owner write permission) is refused for writing,
// truncating and deleting with access_denied, also when running as root.
Result<Handle> create_file(std::string_view path, uint8_t attributes);
Result<Handle> open_file(std::string_view path, OpenMode mode);
// INT 21h 6Ch with the action "open the file when it exists, else create
// it" in one step: a file another program makes meanwhile is opened, never
// emptied.
Result<Handle> open_or_create_file(std::string_view path, OpenMode mode);
Error close_file(Handle handle);
Result<uint16_t> read_file(Handle handle, void* buffer, uint16_t count);
Result<uint16_t> write_file(Handle handle, const void* buffer, uint16_t count);
// A handle seeked to the end of its file (offset 0) writes at the end as it
// stands at each write, until it is seeked elsewhere: programs adding to one
// file at once never write over each other's bytes.
Result<uint32_t> seek_file(Handle handle, int32_t offset, Origin origin);
Result<Handle> duplicate_handle(Handle handle);
Error force_duplicate_handle(Handle source, Handle target);
Result<FileStamp> get_file_stamp(Handle handle);
Error set_file_stamp(Handle handle, FileStamp stamp);

// ---------------------------------------------------------------------- find

// The disk transfer area of a search, laid out as DOS lays it, except that
// the name field has room for host names that are not 8.3: such names are
// found and used all the same.
#pragma pack(push, 1)
struct FindRecord {
    uint8_t reserved[21];   // the machine's search state between first and next
    uint8_t attribute;
    uint16_t time;
    uint16_t date;
    uint32_t size;
    char name[max_path];    // "NAME.EXT", upper case, NUL-terminated
};
#pragma pack(pop)
static_assert(sizeof(FindRecord) == 30 + max_path);

inline constexpr uint8_t attr_read_only = 0x01;
inline constexpr uint8_t attr_hidden = 0x02;
inline constexpr uint8_t attr_system = 0x04;
inline constexpr uint8_t attr_volume = 0x08;
inline constexpr uint8_t attr_directory = 0x10;
inline constexpr uint8_t attr_archive = 0x20;

// INT 21h 1Ah, 4Eh, 4Fh. Search attribute 0 finds ordinary files only:
// hidden files (host names beginning with "."), directories and volume
// labels never match; attr_directory adds directories. Wildcards match the
// name and the extension apart. The entries are listed when the search
// starts, so deleting the current match does not disturb it.
void set_transfer_area(FindRecord* record);
Error find_first(std::string_view pattern, uint8_t attributes);
Error find_next();

// -------------------------------------------------------------------- memory

// A small model of conventional memory, in 16-byte paragraphs.
using Segment = uint16_t;
struct Allocation {
    Segment segment = 0;
    Error error = Error::none;
    uint16_t largest_free = 0;   // paragraphs, reported with insufficient_memory
};
// INT 21h 48h, 49h, 4Ah.
Allocation allocate_memory(uint16_t paragraphs);
Error free_memory(Segment segment);
Allocation resize_memory(Segment segment, uint16_t paragraphs);
Segment program_segment();            // the program's own block
std::byte* memory_at(Segment segment); // the bytes of a block

// ------------------------------------------------------------ console and time

// INT 21h 02h: one character to standard output (handle 1). DOS drops a
// byte that the disk has no room for without a word; the machine says
// whether the byte was written, for a caller that must not count a lost
// line as written.
bool write_char(uint8_t c);
// INT 21h 08h: one character from standard input without echo. From a
// terminal, one key in raw mode. Ctrl-C ends the program as DOS's break
// handling does (its parent sees termination type 1). The end of input
// counts as a key and reads as 1Ah.
uint8_t read_char_no_echo();

struct Date {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t weekday;   // 0 = Sunday
};
struct Time {
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t hundredths;
};
// INT 21h 2Ah, 2Ch. DRIVEPACK_CLOCK ("YYYY-MM-DDTHH:MM:SS") sets the clock
// at the start of the process; it then runs on in real time.
Date get_date();
Time get_time();

// ------------------------------------------------------------ programs and environment

struct ExecParams {
    const char* environment = nullptr;   // the caller's environment block
    const CommandTail* tail = nullptr;
    const Fcb* fcb1 = nullptr;
    const Fcb* fcb2 = nullptr;
};
// INT 21h 4B00h: loads and runs a program and waits for its end. The DOS
// name is resolved through the drive map; "X.COM" or "X.EXE" is also met by
// a host executable "X". A missing or non-executable file, or one that fails
// to start, is file_not_found (or the matching error) and nothing runs. A
// tree nests no deeper than DOS's memory would hold its programs: a start
// past that is insufficient_memory.
Error exec(std::string_view program, const ExecParams& params);
// A search for a program under several names (X.COM, X.EXE, each directory
// of PATH in turn): while one lasts, a directory that exec listed to find
// one name answers for the next names from that listing, so that it is read
// once. It lasts while no child runs, as a child may change the directories.
class ProgramSearch {
public:
    ProgramSearch();
    ~ProgramSearch();
    ProgramSearch(const ProgramSearch&) = delete;
    ProgramSearch& operator=(const ProgramSearch&) = delete;
};

// INT 21h 4Dh: the termination word of the last child: type << 8 | exit
// code; type 0 normal end, 1 Ctrl-C, 2 any other signal. 0 when none ran.
uint16_t termination_word();

// The DOS environment block: "NAME=value" texts each ended by NUL, then an
// empty text. PATH reads in DOS form through the drive map (or as
// DRIVEPACK_PATH when that is set); COMSPEC reads as the DOS name of the
// suite's doscmd beside this program unless COMSPEC is set.
const char* environment_block();

}  // namespace dos

namespace bios {

// INT 10h. Output goes to the screen: the file named by DRIVEPACK_SCREEN
// (appended), else the controlling terminal, else standard error, drawn with
// ANSI sequences. The machine keeps the cursor and the mode of an 80 x 25
// text screen.
void write_char_attr(uint8_t c, uint8_t attribute, uint8_t page, uint16_t count);  // 09h
void teletype(uint8_t c, uint8_t page);                                          // 0Eh
void set_cursor(uint8_t page, uint8_t row, uint8_t column);                        // 02h
struct Cursor {
    uint8_t row;
    uint8_t column;
};
Cursor get_cursor(uint8_t page);                                                   // 03h
uint8_t get_video_mode();                                                          // 0Fh
void set_video_mode(uint8_t mode);                                                 // 00h

}  // namespace bios
