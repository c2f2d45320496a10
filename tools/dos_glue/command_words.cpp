// Splits an archive tool's command line into its options and its names.
#include "tools/dos_glue/command_words.h"

#include <algorithm>

#include "tools/common/failure.h"
#include "tools/dos_glue/dos_disk.h"

namespace dos_glue {

// Words are taken from left to right, and the first one that is not an option ends the options for
// good. Options are stored in upper case and has compares exactly, so it must be asked for "-U",
// not "-u".
bool CommandWords::has(std::string_view option) const {
    return std::find(options.begin(), options.end(), option) != options.end();
}

CommandWords split_command_words(const std::vector<std::string>& words,
                                 std::initializer_list<std::string_view> known, size_t name_count,
                                 const std::string& usage) {
    CommandWords command;
    for (const std::string& word : words) {
        // An empty word is a name, and testing for it comes before word[0] is read. After a first
        // name, even "-b" is a name: -u A -b gives one option and two names.
        if (!command.names.empty() || word.empty() || word[0] != '-') {
            command.names.push_back(word);
            continue;
        }
        std::string option = dos::upper_case(word);
        if (std::find(known.begin(), known.end(), option) == known.end()) {
            throw tool::Failure("unknown option " + word + " (" + usage + ")");
        }
        command.options.push_back(std::move(option));
    }
    if (command.names.size() != name_count) throw tool::Failure(usage);
    return command;
}

}  // namespace dos_glue
