// carryset WHAT SOURCE TARGET EXT: moves archives from the archive store of
// the drive SOURCE ("E:") to the archive store of the drive TARGET ("A:")
// through the mover move. WHAT holding a colon anywhere is one directory
// ("C:\DATA", whose archive is SOURCE\C.zip\DATA.EXT); WHAT without one
// names the list file "^" + WHAT in the current directory, one directory a
// line up to a line "END" or the end of the file. A last line that ends
// without a line break is not used unless it is the first, and carryset says
// so on standard error.
//
// Shows "copyerr.txt" when WHAT, SOURCE or TARGET is missing (exit code 0).
// A missing list file, a missing archive or an archive the mover did not
// carry to the target is a warning, and exit code 2; archives moved before
// it stay moved. Exit code 0 after the last entry.
#include "runtime/script.h"

namespace {

constexpr const char* usage =
    "usage: carryset WHAT SOURCE TARGET EXT\n"
    "Moves the archive of the directory WHAT (C:\\DATA), or of each directory of the\n"
    "list file ^WHAT in the current directory, from the archive store on the drive\n"
    "SOURCE to the one on the drive TARGET, through the mover move. Without WHAT,\n"
    "SOURCE or TARGET it shows copyerr.txt.\n"
    "See carryset(1).\n";

bool is_empty(Text parameter) {
    return str_equal(join({parameter, "*"}), "*");
}

[[noreturn]] void warn_list_missing(ScriptContext& ctx, Text list_name) {
    show_warning(ctx, {warning_banner, join({"           Listname File ", list_name, " MISSING ABORTING!!"})});
    script_exit(ctx, "2");
}

[[noreturn]] void warn_archive_missing(ScriptContext& ctx, Text source_path) {
    show_warning(ctx, {warning_banner, join({"           File ", source_path, " MISSING!       ABORTING MOVE!!"})});
    return_to_start(ctx);
    script_exit(ctx, "2");
}

[[noreturn]] void warn_archive_not_moved(ScriptContext& ctx, Text source_path) {
    show_warning(ctx, {warning_banner, join({"           File ", source_path, " NOT MOVED!       ABORTING MOVE!!"})});
    return_to_start(ctx);
    script_exit(ctx, "2");
}

// One entry: a directory whose archive goes from the source store to the
// target store.
void move_archive(ScriptContext& ctx, Text entry) {
    const Text source = ctx.param(2);
    const Text target = ctx.param(3);
    const Text extension = ctx.param(4);
    StrVar drive_part, rest, drive_letter, count, archive_name, source_path, target_path;

    str_set(drive_part, entry);
    str_split(drive_part, rest, "\\");
    str_set(drive_letter, drive_part);
    str_mid(drive_letter, "1", "1");
    str_set(count, rest);
    str_length(count);
    num_sub(count, "1");
    str_set(archive_name, rest);
    str_mid(archive_name, "2", count);
    str_trim_right(archive_name);
    str_trim_left(archive_name);

    // The target store directory becomes the target drive's current one.
    select_drive(ctx, target);
    make_dir(ctx, join({"\\", drive_letter, ".zip"}));
    change_dir(ctx, join({"\\", drive_letter, ".zip"}));
    echo_line(ctx, "....MOVING COMPRESSED FILE... Please wait");

    if (str_equal(archive_name, "\\")) str_set(archive_name, "drive");
    if (str_equal(archive_name, "")) str_set(archive_name, "drive");

    str_set(source_path, join({source, "\\", drive_letter, ".zip\\", archive_name, ".", extension}));
    if (!find_first(ctx, source_path)) warn_archive_missing(ctx, source_path);

    str_set(target_path, join({target, "\\", drive_letter, ".zip\\", archive_name, ".", extension}));
    set_command_tail(ctx, {source_path, target_path});
    run_program(ctx, "move");

    // The archive is only as moved as the mover and the target say.
    if (ctx.status != 0) warn_archive_not_moved(ctx, source_path);
    if (!find_first(ctx, target_path)) warn_archive_not_moved(ctx, source_path);
}

}  // namespace

int main(int argc, char** argv) {
    static ScriptContext ctx;
    script_start(ctx, argc, argv, Parameters::taken, usage);
    hold_start_directory(ctx);
    const Text what = ctx.param(1);
    StrVar colon_position, list_name, entry;

    if (is_empty(what) || is_empty(ctx.param(2)) || is_empty(ctx.param(3))) {
        show_file(ctx, "copyerr.txt");
        return_to_start(ctx);
        script_exit(ctx, "");
    }

    // A colon anywhere makes WHAT one directory; otherwise it names a list.
    str_set(colon_position, what);
    str_find(colon_position, ":");
    const bool single_mode = !str_equal(colon_position, "0");

    if (single_mode) {
        str_set(entry, what);
    } else {
        str_set(list_name, join({"^", what}));
        if (!find_first(ctx, list_name)) warn_list_missing(ctx, what);
        read_line(ctx, entry, list_name);
        report_unended_line(ctx, list_name, entry, LastLine::run_as_first);
    }

    for (;;) {
        move_archive(ctx, entry);
        if (single_mode) break;

        // The next line; "END" ends the list, and so does the end of the
        // file, whose last unended line is not used.
        read_line(ctx, entry, "");
        read_at_end(ctx);
        if (str_equal(entry, "END")) {
            read_close(ctx);
            break;
        }
        if (ctx.status != 0) {
            report_unended_line(ctx, list_name, entry, LastLine::not_run);
            read_close(ctx);
            break;
        }
    }

    return_to_start(ctx);
    script_exit(ctx, "");
}
