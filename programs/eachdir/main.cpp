// eachdir
//
// Runs the outside command "process" for what the environment variable
// mydir names: a value with a colon (C:\DATA) is one directory, and process
// runs once without arguments; any other value is a list name, and process
// runs with "1" and the whole line for each line of the list file "^" + value,
// up to a line whose first word is "END" in any letter case. Takes no
// parameters and prints nothing, but for one line on standard error when
// the list's last line ends without a line break (and is not run, unless it
// is the first), and for each line too long for a list line or for the
// command line of process (not run, nor any piece of it); ends with 0.
#include "runtime/script.h"

namespace {

constexpr const char* usage =
    "usage: eachdir\n"
    "Runs the command process for what the environment variable mydir names: once\n"
    "for a directory (a value with a colon, C:\\DATA), or with 1 and the line for\n"
    "each line of the list file ^ + mydir, up to a line END.\n"
    "See eachdir(1).\n";

// The list ends at a line whose first word is "END", in any letter case.
bool is_end_mark(Text line) {
    StrVar first_word;
    StrVar rest;
    str_set(first_word, line);
    str_split(first_word, rest, "\\");
    return str_equal_nocase(first_word, "END");
}

// Runs process with "1" and the line; a line that process's command line
// cannot carry is named instead, never run silently short of it.
void run_process_for(ScriptContext& ctx, Text list_file, Text line) {
    set_command_tail(ctx, {"1", line});
    if (ctx.command.refused) {
        error_line(ctx, {"the line ", line, " of ", list_file,
                         " is longer than the command line of process can carry and is not run"});
        return;
    }
    run_program(ctx, "process");
}

}  // namespace

int main(int argc, char** argv) {
    static ScriptContext ctx;
    script_start(ctx, argc, argv, Parameters::none, usage);
    hold_start_directory(ctx);

    const char* value = nullptr;
    get_env(ctx, "mydir", value);
    StrVar list_value;
    str_set(list_value, value);

    StrVar colon_position;
    str_set(colon_position, list_value);
    str_find(colon_position, ":");
    if (!str_equal_nocase(colon_position, "0")) {
        set_command_tail(ctx, {});
        run_program(ctx, "process");
        script_exit(ctx, "");
    }

    // The first line is taken without an end-of-file test: a missing list
    // reads as one empty line.
    const StrVar list_file = join({"^", list_value});
    StrVar current_line;
    read_list_line(ctx, current_line, list_file, list_file);
    if (!is_end_mark(current_line)) report_unended_line(ctx, list_file, current_line, LastLine::run_as_first);
    for (;;) {
        if (is_end_mark(current_line)) break;

        run_process_for(ctx, list_file, current_line);

        read_list_line(ctx, current_line, "", list_file);
        read_at_end(ctx);
        if (ctx.status != 0) {
            if (!is_end_mark(current_line)) report_unended_line(ctx, list_file, current_line, LastLine::not_run);
            read_close(ctx);
            break;
        }
    }
    script_exit(ctx, "");
}
