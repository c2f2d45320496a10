// The script runtime: every drivepack program is a short script written as a
// straight sequence of calls on these operations. The runtime talks to the
// machine (platform/machine.h) as to DOS; it never calls the host.
//
// Every script value is a text of at most 127 bytes ended by a NUL. A text
// that does not fit holds its first 127 bytes and is marked cut: a cut text
// is never used as a name, pattern or command, so that cutting can never
// turn it into another valid one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/machine.h"

// ------------------------------------------------------------------ values

inline constexpr size_t str_capacity = 127;

// A 128-byte text variable.
struct StrVar {
    char bytes[str_capacity + 1] = {};
    bool cut = false;   // a value did not fit and was cut to 127 bytes

    const char* c_str() const { return bytes; }
};

// Any text argument: a literal, a variable or a parameter. A view, valid as
// long as what it refers to.
class Text {
public:
    Text(const char* s) : p_(s ? s : ""), cut_(false) {}
    Text(const StrVar& v) : p_(v.bytes), cut_(v.cut) {}
    const char* c_str() const { return p_; }
    bool cut() const { return cut_; }
    size_t size() const;
    char operator[](size_t i) const { return p_[i]; }

private:
    const char* p_;
    bool cut_;
};

// Joins texts into one value, as a script assembles an expression; the
// result is cut at 127 bytes like any value.
StrVar join(std::initializer_list<Text> parts);

// The 16-bit status word: last condition, child termination word, or a date
// part loaded by the script.
using StatusWord = uint16_t;

enum class OutputMode : uint8_t { bios = 1, dos = 2 };

// The parameters %1 to %20; a missing one reads as the empty text.
struct ParamTable {
    static constexpr int size = 20;
    const char* entry[size];
};

// The one file search of a program.
struct FindState {
    char pattern[dos::max_path] = {};   // pattern, then the full name of the match
    uint16_t name_position = 0;
    bool refused = false;               // no search runs: refused, or ended
    dos::FindRecord record{};
};

// The one file open for line input.
struct LineReader {
    bool open = false;
    dos::Handle handle = 0;
    uint16_t end = 0;
    bool seekable = false;   // a file, not a device: read a block at a time
    bool unended = false;    // the last line read held bytes and met the end of the file, not a line feed
    bool filled = false;     // the last line read filled its text, and its line feed is still to come
};

// The area in which a script builds a child's command tail.
struct CommandTailArea {
    dos::CommandTail tail;   // length byte, text
    bool refused = false;    // an argument did not fit: nothing may start
};

enum class Parameters { none, taken };

// Where a redirection block's own bytes lie in its file: from its first byte
// to after its last. Apart when another program's bytes came between them
// (a log others add to) or when where they went is not known.
struct BlockBytes {
    bool any = false;
    bool apart = false;
    uint32_t first = 0;
    uint32_t end = 0;
};

// The runtime state of one program.
struct ScriptContext {
    // Part: frame and values
    char tail[128] = {};              // this program's command tail, split in place
    ParamTable params{};
    StrVar start_drive;               // "C:"
    StrVar start_dir;                 // "WORK\SUB", empty at the root
    StrVar program_name;              // "stamplog": the name a failure line begins with
    StatusWord status = 0;
    const char* environment = nullptr;

    // console and redirection
    OutputMode output_mode = OutputMode::bios;
    OutputMode saved_mode = OutputMode{0};
    uint8_t colour = 7;
    bool redirected = false;          // a redirection block is open
    bool redirect_file_open = false;  // ... and its file could be opened
    bool redirect_lost = false;       // a byte of the block missed its file, or it had none
    BlockBytes redirect_bytes;        // where the block's own bytes went in its file
    dos::Handle redirect_file = 0;
    dos::Handle saved_stdout = 0;

    // files and directories
    FindState find;
    LineReader reader;

    // program execution
    CommandTailArea command;
    dos::Fcb fcb1, fcb2;

    // %k, k from 1 to 20
    Text param(int k) const;
};

// ------------------------------------------------------------ frame (1.1)

// Start-up: splits the tail (Parameters::taken), shrinks the program's
// memory, records the environment and the transfer area, and (taken) records
// StartDrive and StartDir. Given a usage text, a program asked for "--help"
// or "--version" at a Linux prompt answers on standard output and ends with
// exit code 0 before it attaches to the machine: nothing of its script runs.
void script_start(ScriptContext& ctx, int argc, char** argv, Parameters kind, const char* usage = nullptr);
[[noreturn]] void script_exit(ScriptContext& ctx, Text code);
// A failure that must not pass for success: one line on DOS standard error,
// the program's name, ": " and the text, then exit code 2.
[[noreturn]] void script_fail(ScriptContext& ctx, Text message);
// One line on DOS standard error: the program's name, ": ", then the parts
// as they are, none cut to fit a text.
void error_line(const ScriptContext& ctx, std::initializer_list<Text> parts);

// Splits a command tail (ended by CR or NUL) in place into the table.
void split_tail(char* tail, ParamTable& params);
// Whether `text`, put into a command tail, is split back as one parameter
// that is the text itself, but for delimiters around it: no delimiter
// inside it and no quote in front.
bool is_one_parameter(Text text);

void str_set(StrVar& var, Text text);
void str_append(StrVar& var, Text text);
bool str_equal(Text a, Text b);
bool str_equal_nocase(Text a, Text b);
void str_upper(StrVar& var);
void str_lower(StrVar& var);
void str_length(StrVar& var);
void str_mid(StrVar& var, Text start, Text count);
void str_split(StrVar& var, StrVar& rest, Text delimiters);
void str_find(StrVar& var, Text pattern);
void str_trim_left(StrVar& var);
void str_trim_right(StrVar& var);

int32_t num_parse(Text text);
void num_format(int32_t value, StrVar& var);
void num_add(StrVar& target, Text operand);
void num_sub(StrVar& target, Text operand);
void num_mul(StrVar& target, Text operand);
void num_div(StrVar& target, Text operand);
void num_mod(StrVar& target, Text operand);
void num_equal(ScriptContext& ctx, Text a, Text b);
void num_less(ScriptContext& ctx, Text a, Text b);
void num_greater(ScriptContext& ctx, Text a, Text b);
void num_less_equal(ScriptContext& ctx, Text a, Text b);
void num_greater_equal(ScriptContext& ctx, Text a, Text b);
void status_text(const ScriptContext& ctx, StrVar& var);

// ---------------------------------------------------------- console (1.2)

void echo(ScriptContext& ctx, Text text);
void set_output_mode(ScriptContext& ctx, OutputMode mode);
void save_output_mode(ScriptContext& ctx);
void restore_output_mode(ScriptContext& ctx);
void set_colour(ScriptContext& ctx, Text text);
void pause(ScriptContext& ctx);
// A console line: the text, then "\n\r".
void echo_line(ScriptContext& ctx, Text text);
// A warning that a person must see: its lines, then the pause. The program
// then ends with exit code 2.
void show_warning(ScriptContext& ctx, std::initializer_list<Text> lines);
inline constexpr const char* warning_banner = "           WARNING!!!      WARNING!!!      WARNING!!!";
void redirect_to(ScriptContext& ctx, Text file);
void redirect_append(ScriptContext& ctx, Text file);
void redirect_end(ScriptContext& ctx);
// Whether the block last ended had its file and every byte echoed into it
// reached the file. One that did not is cut back to where its own bytes
// began, so the file holds nothing half written; bytes another program added
// after them meanwhile (a log that several runs stamp) are never cut.
bool redirect_written(const ScriptContext& ctx);

// ------------------------------------------------------------ files (1.3)

// Found or not; when found, ctx.find.pattern holds the full name.
bool find_first(ScriptContext& ctx, Text pattern);
bool find_next(ScriptContext& ctx);
const char* found_name(const ScriptContext& ctx);
void copy_file(ScriptContext& ctx, Text source, Text destination, uint8_t only_newer);
void show_file(ScriptContext& ctx, Text pattern);
void delete_files(ScriptContext& ctx, Text pattern);
void read_line(ScriptContext& ctx, StrVar& destination, Text file_name);
void read_at_end(ScriptContext& ctx);
void read_close(ScriptContext& ctx);
// What a list reader does with a last line that no line break ends: the
// first line of a list is run untested, a later one is not run.
enum class LastLine { not_run, run_as_first };
// After a read that met the end of the file with bytes of a line and no line
// break, says in one line on standard error what becomes of that line,
// naming the file and the line ("backrun: the last line of ^WEEKLY, C:\DATA,
// ends without a line break and is not run"), so that it is never passed
// over in silence. Nothing when the file ended with its line break.
void report_unended_line(const ScriptContext& ctx, Text file_name, Text line, LastLine use);
// read_line for a list whose reader goes on past a line it cannot run
// (list_name names the list in messages): a line longer than the 127
// characters a list line holds is named in one line on standard error
// ("eachdir: a line of ^WEEKLY, C:\XXX..., is longer than a list line can be
// and is not run") and passed over whole, so that no piece of it is ever
// taken for a line of its own; the line after it is read in its place. A
// line of exactly 127 characters comes back whole, its line break taken
// with it.
void read_list_line(ScriptContext& ctx, StrVar& destination, Text file_name, Text list_name);
void make_dir(ScriptContext& ctx, Text directory);
void change_dir(ScriptContext& ctx, Text argument);
void report_dos_error(ScriptContext& ctx, dos::Error code);

// -------------------------------------------------------- programs (1.4)

// Builds the command tail " " + each argument + " " + "\r" in the tail area.
void set_command_tail(ScriptContext& ctx, std::initializer_list<Text> arguments);
// Runs a program with the tail in the area (or, for "X:", selects drive X).
void run_program(ScriptContext& ctx, Text name);
// Hands the tail text to the command interpreter named by COMSPEC.
void run_shell(ScriptContext& ctx, const char* tail_text);
// Fills FCB 1 and 2 from the first two words of a tail text.
void parse_fcbs(const char* tail_text, dos::Fcb& fcb1, dos::Fcb& fcb2);
// Found or not; the value text lies in the environment block ("" if not).
bool get_env(const ScriptContext& ctx, Text name, const char*& value);
// Returns to StartDrive and StartDir: the steps that end every program that
// switched drives or directories.
void return_to_start(ScriptContext& ctx);
// Takes the work files of the start directory ("Listj", the lists, Rec*.*)
// for this program and the programs it starts: while another run holds
// them, one line naming that run on standard error, then exit code 2.
void hold_start_directory(ScriptContext& ctx);
// Holds the directory of the archive `archive_path` for the rest of the run,
// waiting while a writer or mover of another run holds it: the runs of the
// archiver that this program starts then all write into the one archive,
// and none of another run's moves carries it away in between. A directory
// that cannot be held leaves each run of the archiver to its own lock.
void hold_archive_directory(ScriptContext& ctx, Text archive_path);
// Selects a drive by running its name ("A:") with an empty tail. Any other
// text is never run: a parameter must not start a program that happens to
// bear its name.
void select_drive(ScriptContext& ctx, Text drive);

// Whether a text has the form drive letter and colon ("A:").
bool is_drive_name(Text text);

// ------------------------------------------------------ clock and clean-up

// One moment of the machine's clock, read so that its parts belong together:
// the date is read again after the time, and when it changed in between the
// time is read again, so that a moment never mixes two days.
struct Moment {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};
Moment read_moment();
// The present moment packed like a file's date and time (two-second units).
dos::FileStamp clock_stamp();
// StatusWord := a date or time part, as a script loads it.
void load_status(ScriptContext& ctx, uint16_t part);
// Deletes every file matching the pattern whose date and time are not older
// than `since`; older matches stay. Failures are ignored, as by delete_files.
void delete_files_since(ScriptContext& ctx, Text pattern, dos::FileStamp since);
