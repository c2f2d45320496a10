/*
 * Takes DOS names and patterns apart, compares them with host names and joins them again, all on
 * strings alone. Splitting first turns each run of separators into one backslash and sets the
 * drive prefix aside, so the search for the last backslash deals with one spelling. Matching does
 * neither: it expects a bare name pattern, such as the name part that splitting gives.
 */
#include "tools/archive/dos_pattern.h"

#include "tools/archive/dos_disk.h"

namespace archive {

namespace {

std::string with_single_backslashes(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '/') c = '\\';
        if (c == '\\' && !out.empty() && out.back() == '\\') continue;
        out.push_back(c);
    }
    return out;
}

// Where the path of a DOS name starts: behind "X:" when it has a drive.
size_t path_start(std::string_view name) { return name.size() >= 2 && name[1] == ':' ? 2 : 0; }

// Stops at the first "*", so whatever follows it in the pattern is ignored: "A*B" matches "AC". A
// "?" needs a character to stand for: "A?" does not match "A".
bool part_matches(std::string_view pattern, std::string_view part) {
    size_t i = 0;
    for (char p : pattern) {
        if (p == '*') return true;
        if (i == part.size()) return false;
        if (p != '?' && !equal_ignoring_case({&p, 1}, part.substr(i, 1))) return false;
        ++i;
    }
    return i == part.size();
}

void split_at_last_dot(std::string_view text, std::string_view& name, std::string_view& extension) {
    auto dot = text.find_last_of('.');
    name = dot == std::string_view::npos ? text : text.substr(0, dot);
    extension = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
}

}  // namespace

DosPattern split_pattern(std::string_view pattern) {
    std::string text = with_single_backslashes(pattern);
    size_t start = path_start(text);
    auto slash = text.find_last_of('\\');
    if (slash == std::string::npos || slash < start) return {text.substr(0, start), text.substr(start)};
    std::string directory = text.substr(0, slash);
    if (slash == start) directory += '\\';   // the root: "C:\" or "\"
    return {directory, text.substr(slash + 1)};
}

bool has_wildcards(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

bool matches_pattern(std::string_view pattern, std::string_view host_name) {
    std::string_view pattern_name, pattern_extension, name, extension;
    split_at_last_dot(pattern, pattern_name, pattern_extension);
    split_at_last_dot(host_name, name, extension);
    return part_matches(pattern_name, name) && part_matches(pattern_extension, extension);
}

// On false, parent and last keep their old values. Trailing backslashes go first: "C:\A\B\"
// becomes "C:\A\B", whose last backslash at 4 gives "C:\A" and "B".
bool split_dos_name(std::string_view dos_name, std::string& parent, std::string& last) {
    std::string text = with_single_backslashes(dos_name);
    size_t start = path_start(text);
    while (text.size() > start + 1 && text.back() == '\\') text.pop_back();
    auto slash = text.find_last_of('\\');
    if (slash == std::string::npos || slash < start) {
        if (text.size() == start) return false;   // "C:" or "": no parent to make
        parent = text.substr(0, start);
        last = text.substr(start);
        return true;
    }
    if (slash + 1 == text.size()) return false;   // a root
    parent = text.substr(0, slash == start ? slash + 1 : slash);
    last = text.substr(slash + 1);
    return true;
}

// A bare drive or an empty directory gets no backslash, which would turn a name relative to the
// current directory into one from the root.
std::string dos_join(std::string_view dos_directory, std::string_view name) {
    std::string joined(dos_directory);
    if (!joined.empty() && joined.back() != '\\' && joined.back() != ':') joined += '\\';
    joined += name;
    return joined;
}

}  // namespace archive
