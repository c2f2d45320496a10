// backrun WHAT TARGET EXT
//
// Archives one directory (WHAT holds a colon: C:\DATA) or every directory of
// the list file "^" + WHAT (WEEKLY: ^WEEKLY, one directory a line, up to a
// line "END") by running packdir with it, TARGET and EXT. Then deletes the
// work files "listj", "listm" and the "Rec*.*" files made during this run.
// Without WHAT or TARGET, shows the help text "paramerr.txt".
//
// Empty and blank lines of a list are passed over: packdir would take the
// target for its source. A directory that packdir's command line would cut
// into more than one parameter (a blank, TAB, comma or semicolon inside it)
// is a warning, and exit code 2: packdir would archive another directory. A
// last line that ends without a line break is not run unless it is the
// first, and backrun says so on standard error.
//
// Ends with 0, or with 2 when the list file is missing or names no
// directory, or a run of packdir failed; the rest of the list is not run
// and nothing is deleted.
#include "runtime/script.h"

namespace {

constexpr const char* usage =
    "usage: backrun WHAT TARGET EXT\n"
    "Runs packdir with TARGET and EXT for the directory WHAT (C:\\DATA), or for each\n"
    "directory of the list file ^WHAT in the current directory (one a line, up to a\n"
    "line END), stopping at the first run that fails; then deletes the work files\n"
    "listj, listm and Rec*.*. Without WHAT or TARGET it shows paramerr.txt.\n"
    "See backrun(1).\n";

[[noreturn]] void warn(ScriptContext& ctx, Text message) {
    show_warning(ctx, {warning_banner, message});
    script_exit(ctx, "2");
}

// Runs packdir for one directory. Its exit code 2 follows its own warning,
// so backrun ends at once and silently; any other failure (packdir not
// found, or ended by Ctrl-C) has shown nothing yet.
void run_packdir(ScriptContext& ctx, Text directory, Text target, Text extension) {
    set_command_tail(ctx, {directory, target, extension});
    run_program(ctx, "packdir");
    StrVar status;
    status_text(ctx, status);
    if (str_equal(status, "2")) script_exit(ctx, "2");
    if (!str_equal(status, "0")) {
        warn(ctx, join({"           packdir did not complete for ", directory, ", ABORTING."}));
    }
}

// packdir reads its source as its first parameter. A directory that the
// command line would cut into more than one (at a blank, TAB, comma or
// semicolon inside it, or a quote in front) would hand packdir a part of it
// as the source and the rest as the target and extension: another
// directory would be archived, somewhere else, and this one not at all.
//
// The directory has a line of its own: a long one would cut off the rest.
[[noreturn]] void warn_directory_split(ScriptContext& ctx, Text directory) {
    show_warning(ctx, {warning_banner, join({"           Directory ", directory}),
                       "           cannot be handed to packdir whole, ABORTING."});
    script_exit(ctx, "2");
}

bool is_blank(Text line) {
    StrVar trimmed;
    str_set(trimmed, line);
    str_trim_left(trimmed);
    str_trim_right(trimmed);
    return str_equal(trimmed, "");
}

// A file older than this run is a person's, not a work file of the run.
[[noreturn]] void clean_up_and_end(ScriptContext& ctx, dos::FileStamp run_start) {
    delete_files(ctx, "listj");
    delete_files(ctx, "listm");
    delete_files_since(ctx, "Rec*.*", run_start);
    return_to_start(ctx);
    script_exit(ctx, "");
}

}  // namespace

int main(int argc, char** argv) {
    static ScriptContext ctx;
    script_start(ctx, argc, argv, Parameters::taken, usage);
    hold_start_directory(ctx);
    const dos::FileStamp run_start = clock_stamp();
    const Text what = ctx.param(1);
    const Text target = ctx.param(2);
    const Text extension = ctx.param(3);

    if (str_equal(what, "") || str_equal(target, "")) {
        show_file(ctx, "paramerr.txt");
        clean_up_and_end(ctx, run_start);
    }

    // A colon anywhere makes WHAT one directory, not a list name.
    StrVar colon_position;
    str_set(colon_position, what);
    str_find(colon_position, ":");
    if (!str_equal(colon_position, "0")) {
        if (!is_one_parameter(what)) warn_directory_split(ctx, what);
        run_packdir(ctx, what, target, extension);
        clean_up_and_end(ctx, run_start);
    }

    const StrVar list_file = join({"^", what});
    if (!find_first(ctx, list_file)) {
        warn(ctx, join({"           Listname ", what, " Missing. ABRTING!!"}));
    }

    // The first line is a directory, untested; "END" ends the list from the
    // second line on, and so does the end of the file. A list that cannot be
    // read (a directory of that name) reads as one empty line.
    StrVar current_line;
    read_line(ctx, current_line, list_file);
    if (!is_blank(current_line)) report_unended_line(ctx, list_file, current_line, LastLine::run_as_first);
    bool any_directory = false;
    for (;;) {
        if (!is_blank(current_line)) {
            if (!is_one_parameter(current_line)) warn_directory_split(ctx, current_line);
            run_packdir(ctx, current_line, target, extension);
            any_directory = true;
        }
        read_line(ctx, current_line, "");
        if (str_equal(current_line, "END")) break;
        read_at_end(ctx);
        if (ctx.status != 0) {
            if (!is_blank(current_line)) report_unended_line(ctx, list_file, current_line, LastLine::not_run);
            break;
        }
    }
    if (!any_directory) warn(ctx, join({"           Listname ", what, " names no directory. ABRTING!!"}));
    clean_up_and_end(ctx, run_start);
}
