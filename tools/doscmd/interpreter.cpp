// The interpreter's engine: internal commands, programs and batch files
// run on the machine.
#include "tools/doscmd/interpreter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/dos_rules.h"
#include "platform/machine.h"
#include "tools/common/failure.h"
#include "tools/doscmd/directory_listing.h"
#include "tools/host_files/host_file.h"

namespace doscmd {
namespace {

constexpr uint8_t exit_failed = 1;

// Straight to the host descriptor, unbuffered, so that what the interpreter
// prints keeps its place among what its children print.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        text.remove_prefix(static_cast<size_t>(put));
    }
}

void write_out(std::string_view text) { write_all(STDOUT_FILENO, text); }

// One line from standard input, read a byte at a time so that what follows
// it stays there for the programs the line starts. Nothing at the end of the
// input.
std::optional<std::string> read_input_line() {
    std::string line;
    bool got_any = false;
    for (;;) {
        char c = 0;
        ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        got_any = true;
        if (c == '\n') return line;
        if (c != '\r') line += c;
    }
    if (!got_any) return std::nullopt;
    return line;
}

char drive_letter(int drive) { return static_cast<char>('A' + drive); }


// "C:\WORK", "A:\" at a root: how DOS shows a drive's current directory.
std::optional<std::string> directory_text(int drive) {
    dos::Result<std::string> directory = dos::current_directory(static_cast<uint8_t>(drive + 1));
    if (!directory.ok()) return std::nullopt;
    return std::string(1, drive_letter(drive)) + ":\\" + directory.value;
}

// The tail a program receives: the rest of its command line, trailing
// blanks dropped. One that DOS's tail cannot hold is refused, not cut.
std::optional<dos::CommandTail> command_tail_of(std::string_view rest) {
    std::string_view text = rest;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    if (text.size() > dos::max_tail) return std::nullopt;
    dos::CommandTail tail;
    tail.length = static_cast<uint8_t>(text.size());
    std::memcpy(tail.text, text.data(), text.size());
    tail.text[text.size()] = '\r';
    return tail;
}

// The host file of a batch file candidate, when it is an existing file.
std::optional<std::string> batch_file_of(const std::string& candidate) {
    dos::Result<dos::HostName> found = dos::resolve(candidate);
    if (!found.ok() || !found.value.exists) return std::nullopt;
    struct stat info {};
    if (::stat(found.value.host_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return found.value.host_path;
}

// A batch file that cannot be read is as missing as one that is gone.
std::optional<std::string> read_whole_file(const std::string& host_path) {
    try {
        return host::read_whole(host_path, host_path);
    } catch (const tool::Failure&) {
        return std::nullopt;
    }
}

bool is_host_directory(const std::string& host_path) {
    struct stat info {};
    return ::stat(host_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// "C:\WORK" and "*.*" give "C:\WORK\*.*"; a root keeps its one backslash.
std::string dos_join(const std::string& directory, std::string_view name) {
    bool ends_with_separator = !directory.empty() && directory.back() == '\\';
    return directory + (ends_with_separator ? "" : "\\") + std::string(name);
}

// The directory part of a full DOS name: "C:\WORK" of "C:\WORK\*.DOC",
// "C:\" of "C:\*.*".
std::string directory_part(const std::string& full_name) {
    size_t last = full_name.rfind('\\');
    if (last == std::string::npos) return full_name;
    return full_name.substr(0, last == 2 ? 3 : last);
}

// What DIR lists: the files of a directory it is given (or of the current
// one), else those the name or pattern matches, in the directory it names.
struct DirectoryRequest {
    std::string directory;   // full DOS name, for the heading
    std::string pattern;     // full DOS name, for the search
};

// "C:\WORK" and "*.DOC" of "C:\WORK\*.DOC"; "A:" of "A:*.*", "\" of "\*.*",
// and "." of "*.*" alone.
std::pair<std::string, std::string_view> split_last_component(std::string_view name) {
    size_t separator = name.find_last_of(":\\/");
    if (separator == std::string_view::npos) return {".", name};
    bool keeps_separator = name[separator] == ':' || separator == 0 || (separator == 2 && name[1] == ':');
    return {std::string(name.substr(0, keeps_separator ? separator + 1 : separator)), name.substr(separator + 1)};
}

dos::Result<DirectoryRequest> directory_request(std::string_view argument) {
    // A pattern names no entry of its own: its directory does.
    auto [directory, last] = split_last_component(argument);
    if (dos::has_wildcards(last)) {
        dos::Result<dos::HostName> place = dos::resolve(directory);
        if (!place.ok()) return {{}, place.error};
        return {{place.value.dos_path, dos_join(place.value.dos_path, last)}, dos::Error::none};
    }
    dos::Result<dos::HostName> resolved = dos::resolve(argument.empty() ? std::string_view(".") : argument);
    if (!resolved.ok()) return {{}, resolved.error};
    const dos::HostName& name = resolved.value;
    if (name.exists && is_host_directory(name.host_path)) {
        return {{name.dos_path, dos_join(name.dos_path, "*.*")}, dos::Error::none};
    }
    return {{directory_part(name.dos_path), name.dos_path}, dos::Error::none};
}

ListedEntry listed_entry(const dos::FindRecord& record) {
    ListedEntry entry;
    entry.name = record.name;
    entry.directory = (record.attribute & dos::attr_directory) != 0;
    entry.size = record.size;
    entry.date = record.date;
    entry.time = record.time;
    return entry;
}

// What a name that started nothing was looked for as, and where: "uncover
// not found: looked for uncover.COM, .EXE and .BAT in C:\WORK and on the
// PATH C:\BIN;C:\TOOLS".
std::string where_not_found(const std::string& name, std::string_view path) {
    std::string text = name + " not found: looked for " + name;
    if (extension_of(name).empty()) text += ".COM, .EXE and .BAT";
    if (has_location(name)) return text + " where its name points (a name with a drive or directory is not looked for on the PATH)";
    int drive = dos::current_drive();
    text += " in " + directory_text(drive).value_or(std::string(1, drive_letter(drive)) + ":");
    if (path_directories(path).empty()) return text + "; the PATH names no directory";
    return text + " and on the PATH " + std::string(path);
}

}  // namespace

void Interpreter::run_line(std::string_view text) {
    CommandLine line = split_command_line(text);
    if (line.word.empty() || line.word.front() == ':') return;   // an empty line, or a batch label
    InternalCommand internal = recognise_internal(line);
    switch (internal.kind) {
    case Internal::change_dir:
        change_dir(internal);
        break;
    case Internal::echo:
        echo(internal);
        break;
    case Internal::remark:
        exit_code_ = 0;
        break;
    case Internal::exit:
        exit_requested_ = true;
        break;
    case Internal::select_drive:
        select_drive(line.word);
        break;
    case Internal::list_directory:
        list_directory(internal);
        break;
    case Internal::show_environment:
        show_environment(internal);
        break;
    case Internal::none:
        run_program(line);
        break;
    }
}

// A terminal shows what is typed after the prompt itself. Lines read from a
// file or a pipe are written there by the interpreter, so that what a command
// prints starts on a line of its own; the end of the input ends the last
// prompt's line, and the host shell's prompt follows on its own.
void Interpreter::run_interactive() {
    const bool input_is_shown_by_terminal = ::isatty(STDIN_FILENO) == 1;
    while (!exit_requested_) {
        write_out(prompt());
        std::optional<std::string> line = read_input_line();
        if (!line) {
            write_out("\r\n");
            break;
        }
        if (!input_is_shown_by_terminal) write_out(*line + "\r\n");
        run_line(*line);
    }
}

std::string Interpreter::prompt() const {
    int drive = dos::current_drive();
    return directory_text(drive).value_or(std::string(1, drive_letter(drive)) + ":") + ">";
}

// Without a directory, or with a drive alone, CD shows that drive's current
// directory; otherwise it changes it.
void Interpreter::change_dir(const InternalCommand& command) {
    const std::string& argument = command.argument;
    int drive = argument.empty() ? dos::current_drive() : drive_alone(argument);
    if (drive >= 0) {
        std::optional<std::string> shown;
        if (dos::drive_exists(static_cast<uint8_t>(drive))) shown = directory_text(drive);
        if (!shown) return fail_with_drive(drive);
        write_out(*shown + "\r\n");
        exit_code_ = 0;
        return;
    }
    dos::Error error = dos::change_directory(argument);
    if (error == dos::Error::invalid_drive) return fail_with_drive(dos::drive_of_name(argument));
    if (error != dos::Error::none) {
        write_out("Invalid directory\r\n");
        exit_code_ = exit_failed;
        return;
    }
    exit_code_ = 0;
}

// Commands are never shown before they run, so ECHO OFF and ON change only
// what ECHO alone reports.
void Interpreter::echo(const InternalCommand& command) {
    exit_code_ = 0;
    std::string_view word = trim_blanks(command.argument);
    if (!command.joined && word.empty()) {
        write_out(echo_on_ ? "ECHO is on\r\n" : "ECHO is off\r\n");
        return;
    }
    if (!command.joined && dos::equal_ignoring_case(word, "ON")) {
        echo_on_ = true;
        return;
    }
    if (!command.joined && dos::equal_ignoring_case(word, "OFF")) {
        echo_on_ = false;
        return;
    }
    write_out(command.argument + "\r\n");
}

void Interpreter::select_drive(std::string_view word) {
    int drive = drive_alone(word);
    if (!dos::drive_exists(static_cast<uint8_t>(drive))) return fail_with_drive(drive);
    dos::select_drive(static_cast<uint8_t>(drive));
    exit_code_ = 0;
}

// DIR [NAME]: the entries the machine's search finds, directories included,
// as the programs of the suite find them.
void Interpreter::list_directory(const InternalCommand& command) {
    std::vector<std::string> words = split_batch_arguments(command.argument);
    if (words.size() > 1) return fail_with("Too many parameters - " + words[1]);
    std::string_view argument = words.empty() ? std::string_view() : std::string_view(words[0]);
    if (!argument.empty() && argument.front() == '/') return fail_with("Invalid switch - " + std::string(argument));

    dos::Result<DirectoryRequest> request = directory_request(argument);
    if (request.error == dos::Error::invalid_drive) return fail_with_drive(dos::drive_of_name(argument));
    if (!request.ok()) return fail_with("Path not found");

    dos::set_transfer_area(&find_record_);
    dos::Error found = dos::find_first(request.value.pattern, dos::attr_directory);
    if (found == dos::Error::path_not_found) return fail_with("Path not found");
    write_out(listing_heading(request.value.directory));
    if (found != dos::Error::none) return fail_with("File not found");
    size_t files = 0;
    size_t directories = 0;
    uint64_t bytes = 0;
    for (; found == dos::Error::none; found = dos::find_next()) {
        ListedEntry entry = listed_entry(find_record_);
        write_out(listing_line(entry));
        if (entry.directory) {
            ++directories;
        } else {
            ++files;
            bytes += entry.size;
        }
    }
    write_out(listing_totals(files, bytes, directories));
    exit_code_ = 0;
}

// SET shows the environment block that programs started from here read,
// PATH in its DOS form and COMSPEC included. The block is fixed when the
// interpreter starts, so SET cannot change it.
void Interpreter::show_environment(const InternalCommand& command) {
    if (!command.argument.empty()) {
        write_all(STDERR_FILENO,
                  "doscmd: SET only shows the environment; set " + command.argument +
                      " in the host shell before doscmd starts\n");
        exit_code_ = exit_failed;
        return;
    }
    const char* block = dos::environment_block();
    for (const char* entry = block; *entry != '\0'; entry += std::string_view(entry).size() + 1) {
        write_out(std::string(entry) + "\r\n");
    }
    exit_code_ = 0;
}

void Interpreter::fail_with(std::string_view message) {
    write_out(std::string(message) + "\r\n");
    exit_code_ = exit_failed;
}

void Interpreter::fail_with_drive(int drive) {
    write_out("Invalid drive specified\r\n");
    if (drive >= 0) write_all(STDERR_FILENO, "doscmd: " + dos::missing_drive_text(static_cast<uint8_t>(drive)) + "\n");
    exit_code_ = exit_failed;
}

// As DOS looks for a program: the name as given, then, for a name without
// its own drive or directory, each directory of PATH; in each place
// NAME.COM, NAME.EXE and NAME.BAT for a name without extension, the name
// itself for one with.
void Interpreter::run_program(const CommandLine& line) {
    std::optional<dos::CommandTail> tail = command_tail_of(line.rest);
    if (!tail) {
        write_all(STDERR_FILENO, "doscmd: the command line after " + line.word + " is longer than " +
                                     std::to_string(dos::max_tail) + " characters\n");
        exit_code_ = exit_failed;
        return;
    }
    std::string_view extension = extension_of(line.word);
    const std::string path = environment_value(dos::environment_block(), "PATH");
    std::vector<std::string> directories{""};
    if (!has_location(line.word)) {
        for (std::string& directory : path_directories(path)) {
            directories.push_back(std::move(directory));
        }
    }
    const dos::ProgramSearch search;
    for (const std::string& directory : directories) {
        std::string candidate = directory + line.word;
        if (extension.empty()) {
            if (start_program(candidate + ".COM", *tail) || start_program(candidate + ".EXE", *tail) ||
                start_batch(candidate + ".BAT", line)) {
                return;
            }
        } else if (dos::equal_ignoring_case(extension, "BAT")) {
            if (start_batch(candidate, line)) return;
        } else if (start_program(candidate, *tail)) {
            return;
        }
    }
    write_out("Bad command or file name\r\n");
    write_all(STDERR_FILENO, "doscmd: " + where_not_found(line.word, path) + "\n");
    exit_code_ = exit_failed;
}

// Whether the candidate started; a start that fails in any way moves the
// search on to the next candidate, as DOS does.
bool Interpreter::start_program(const std::string& candidate, const dos::CommandTail& tail) {
    const dos::Fcb fcb1;   // no file names parsed: both blocks blank
    const dos::Fcb fcb2;
    dos::ExecParams params;
    params.environment = dos::environment_block();
    params.tail = &tail;
    params.fcb1 = &fcb1;
    params.fcb2 = &fcb2;
    if (dos::exec(candidate, params) != dos::Error::none) return false;
    take_termination_word();
    return true;
}

// A child ended by Ctrl-C or by a signal counts as failed, and ends a
// running batch file: there is nobody to ask whether to go on with it.
void Interpreter::take_termination_word() {
    uint16_t word = dos::termination_word();
    auto type = static_cast<uint8_t>(word >> 8);
    auto code = static_cast<uint8_t>(word & 0xFF);
    if (type == 0) {
        exit_code_ = code;
        return;
    }
    exit_code_ = code != 0 ? code : exit_failed;
    batch_.reset();
}

// Whether the candidate is a batch file; when it is, it runs. A batch file
// started from within another takes its place, as on DOS.
bool Interpreter::start_batch(const std::string& candidate, const CommandLine& line) {
    std::optional<std::string> host_path = batch_file_of(candidate);
    if (!host_path) return false;
    std::optional<std::string> contents = read_whole_file(*host_path);
    if (!contents) {
        write_out("Batch file missing\r\n");
        exit_code_ = exit_failed;
        return true;
    }
    Batch batch;
    batch.lines = split_batch_lines(*contents);
    batch.parameters.push_back(line.word);
    for (std::string& argument : split_batch_arguments(line.rest)) batch.parameters.push_back(std::move(argument));
    if (batch_) {
        *batch_ = std::move(batch);
        exit_code_ = 0;
        return true;
    }
    run_batch(std::move(batch));
    return true;
}

void Interpreter::run_batch(Batch batch) {
    exit_code_ = 0;
    batch_ = std::move(batch);
    while (batch_ && !exit_requested_ && batch_->next < batch_->lines.size()) {
        std::string line = expand_batch_parameters(batch_->lines[batch_->next], batch_->parameters);
        ++batch_->next;
        run_line(line);
    }
    batch_.reset();
}

}  // namespace doscmd
