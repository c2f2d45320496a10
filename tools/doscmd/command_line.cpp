// Command lines, batch lines and batch parameters taken apart as text,
// with no call on the machine.
#include "tools/doscmd/command_line.h"

#include <optional>

#include "platform/dos_rules.h"

namespace doscmd {
namespace {

// Splits typed and batch lines into a command word and its rest, and picks out the commands the
// interpreter runs itself; a line not recognised goes on to its program search. For a batch file,
// the contents are first split into lines and the arguments into parameters, and each line is
// expanded just before it is split like a typed one. No state is kept between calls. Functions
// that return a string_view point into the caller's text, which must outlive the result.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view first_word(std::string_view text) {
    size_t end = 0;
    while (end < text.size() && !is_blank(text[end])) ++end;
    return text.substr(0, end);
}

// The characters that may follow an internal command's name directly, as in
// "cd\" or "echo.".
bool joins_argument(char c) { return c == '\\' || c == '.' || c == '/'; }

struct InternalName {
    std::string_view name;
    Internal kind;
};
// The order does not matter: a match must end the word or be followed by a joining character, so
// no name here matches as the start of another.
constexpr InternalName internal_names[] = {
    {"CHDIR", Internal::change_dir}, {"CD", Internal::change_dir}, {"ECHO", Internal::echo},
    {"REM", Internal::remark},       {"EXIT", Internal::exit},   {"DIR", Internal::list_directory},
    {"SET", Internal::show_environment},
};

std::string argument_of(Internal kind, std::string_view after_name, const std::string& rest, bool joined) {
    switch (kind) {
    case Internal::change_dir:
        return std::string(first_word(trim_blanks(std::string(after_name) + rest)));
    case Internal::echo:
        // The one character that separates ECHO from its text is not printed.
        if (joined) return std::string(after_name.substr(1)) + rest;
        // The rest begins with the blank that ended the word, so one character goes and further
        // blanks are printed: "echo  hi" gives " hi".
        return rest.empty() ? std::string() : rest.substr(1);
    default:
        return std::string(trim_blanks(std::string(after_name) + rest));
    }
}

}  // namespace

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Blanks are skipped on both sides of the "@": " @ echo hi" gives "echo" and " hi". A blank line
// gives an empty word.
CommandLine split_command_line(std::string_view line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (!line.empty() && line.front() == '@') line.remove_prefix(1);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    std::string_view word = first_word(line);
    return CommandLine{std::string(word), std::string(line.substr(word.size()))};
}

InternalCommand recognise_internal(const CommandLine& line) {
    std::string_view word = line.word;
    for (const InternalName& internal : internal_names) {
        if (word.size() < internal.name.size()) continue;
        if (!dos::equal_ignoring_case(word.substr(0, internal.name.size()), internal.name)) continue;
        std::string_view after_name = word.substr(internal.name.size());
        // "DIRECTORY" begins with "DIR" but goes on with "E", so it is left to the program search.
        if (!after_name.empty() && !joins_argument(after_name.front())) continue;
        bool joined = !after_name.empty();
        return InternalCommand{internal.kind, argument_of(internal.kind, after_name, line.rest, joined), joined};
    }
    if (drive_alone(word) >= 0) return InternalCommand{Internal::select_drive, {}, false};
    return InternalCommand{};
}

int drive_alone(std::string_view text) {
    if (text.size() != 2 || text[1] != ':') return -1;
    std::optional<uint8_t> drive = dos::drive_of_letter(text[0]);
    return drive ? *drive : -1;
}

std::string expand_batch_parameters(std::string_view line, const std::vector<std::string>& parameters) {
    std::string expanded;
    for (size_t i = 0; i < line.size(); ++i) {
        char next = i + 1 < line.size() ? line[i + 1] : '\0';
        // Both signs are used up at once, so "%%1" gives the text "%1" and not a parameter.
        if (line[i] == '%' && next == '%') {
            expanded += '%';
            ++i;
        } else if (line[i] == '%' && next >= '0' && next <= '9') {
            // One digit is read: "%10" is parameter 1 followed by "0". Inserted text is not
            // scanned again, so a "%" in it stays.
            size_t index = static_cast<size_t>(next - '0');
            if (index < parameters.size()) expanded += parameters[index];
            ++i;
        } else {
            expanded += line[i];
        }
    }
    return expanded;
}

std::vector<std::string> split_batch_arguments(std::string_view rest) {
    auto separates = [](char c) { return is_blank(c) || c == ',' || c == ';' || c == '='; };
    std::vector<std::string> words;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && separates(rest[i])) ++i;
        size_t start = i;
        while (i < rest.size() && !separates(rest[i])) ++i;
        // Separators in a row count as one, and the test drops the empty word after trailing ones:
        // "a,,b;" gives "a" and "b".
        if (i > start) words.emplace_back(rest.substr(start, i - start));
    }
    return words;
}

std::vector<std::string> split_batch_lines(std::string_view contents) {
    size_t end_mark = contents.find('\x1A');
    if (end_mark != std::string_view::npos) contents = contents.substr(0, end_mark);
    std::vector<std::string> lines;
    std::string line;
    for (char c : contents) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    // A last line without LF still counts, while a final LF adds no empty line: "A\r\nB" gives two
    // lines, "A\r\n" one.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> path_directories(std::string_view path) {
    std::vector<std::string> directories;
    while (!path.empty()) {
        size_t semicolon = path.find(';');
        std::string_view element = path.substr(0, semicolon);
        path = semicolon == std::string_view::npos ? std::string_view() : path.substr(semicolon + 1);
        if (element.empty()) continue;
        std::string directory(element);
        // The program search appends the name directly, so "C:\BIN" needs its separator here; a
        // "/" at the end serves as well.
        if (directory.back() != '\\' && directory.back() != '/') directory += '\\';
        directories.push_back(directory);
    }
    return directories;
}

std::string_view extension_of(std::string_view name) {
    // The directories are cut off first, so that a dot in one does not count: "C:\A.B\RUN" has no
    // extension.
    size_t separator = name.find_last_of(":\\/");
    std::string_view last = separator == std::string_view::npos ? name : name.substr(separator + 1);
    size_t dot = last.find('.');
    return dot == std::string_view::npos ? std::string_view() : last.substr(dot + 1);
}

bool has_location(std::string_view name) { return name.find_first_of(":\\/") != std::string_view::npos; }

std::string environment_value(const char* block, std::string_view name) {
    if (block == nullptr) return {};
    // Each step passes the entry and its NUL. The empty text at the end is the one thing that
    // stops the walk, so the block must have it.
    for (const char* entry = block; *entry != '\0'; entry += std::string_view(entry).size() + 1) {
        std::string_view text(entry);
        size_t equals = text.find('=');
        if (equals != std::string_view::npos && dos::equal_ignoring_case(text.substr(0, equals), name)) {
            return std::string(text.substr(equals + 1));
        }
    }
    return {};
}

std::string join_words(const std::vector<std::string>& words) {
    std::string line;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) line += ' ';
        line += words[i];
    }
    return line;
}

}  // namespace doscmd
