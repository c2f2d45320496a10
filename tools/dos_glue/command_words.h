// The command line of an archive tool: options, words beginning with "-"
// before the first name, in any letter case and order; then the names.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace dos_glue {

struct CommandWords {
    std::vector<std::string> options;   // upper case: "-U"
    std::vector<std::string> names;

    bool has(std::string_view option) const;
};

// An option not among `known` (given in upper case), or a number of names
// other than `name_count`, is a Failure that shows the usage line.
CommandWords split_command_words(const std::vector<std::string>& words,
                                 std::initializer_list<std::string_view> known, size_t name_count,
                                 const std::string& usage);

}  // namespace dos_glue
