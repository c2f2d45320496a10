// DOS file patterns: a directory part and a name pattern with DOS's
// wildcards ("C:\DATA\*.DOC").
#pragma once

#include <string>
#include <string_view>

namespace archive {

struct DosPattern {
    std::string directory;   // "C:\DATA", "C:\", "\", "C:" or "" (the current directory)
    std::string name;        // "*.DOC"
};

// Splits a pattern at its last separator. "/" reads as "\", and two or more
// backslashes in a row read as one ("C:\\*.*" is "C:\*.*").
DosPattern split_pattern(std::string_view pattern);

bool has_wildcards(std::string_view text);

// Whether a host file name matches a DOS name pattern. The name and the
// extension are matched apart, the host name split at its last "."; "*"
// matches the rest of its part, "?" one character, letters match without
// regard to case. A pattern without "." matches names without an
// extension only; "*.*" matches every name.
bool matches_pattern(std::string_view pattern, std::string_view host_name);

// Splits a DOS name into its directory and its last component ("C:\A\B"
// into "C:\A" and "B", "C:\A" into "C:\" and "A"); the root of a drive has
// no parent.
bool split_dos_name(std::string_view dos_name, std::string& parent, std::string& last);

// "C:\DATA" + "X" = "C:\DATA\X"; "C:\" + "X" = "C:\X".
std::string dos_join(std::string_view dos_directory, std::string_view name);

}  // namespace archive
