// packdir SOURCE TARGET EXT
//
// Puts the files *.EXT of the directory SOURCE (C:\DATA), and of the further
// directories that makej lists for it, into one archive of the archive store
// on the drive TARGET (A:\C.zip\DATA.EXT), by running reform from the start
// directory once for each directory. SOURCE C:\ROOT stands for the files of
// drive C's root directory alone.
//
// Ends with 0, or with 2 after a warning and a key: the directory was not
// found, the archive could not be made, or makej could not list every
// directory below SOURCE (the others are archived first).
#include "runtime/script.h"

namespace {

constexpr const char* usage =
    "usage: packdir SOURCE TARGET EXT\n"
    "Puts the files *.EXT of the directory SOURCE (C:\\DATA), and of every\n"
    "directory that makej lists below it, into one archive of the archive store on\n"
    "the drive TARGET (A:\\C.zip\\DATA.EXT), through the archiver reform. SOURCE\n"
    "C:\\ROOT stands for the files of drive C's root directory alone.\n"
    "See packdir(1).\n";

// One blank more before the third word than the suite's other banner.
constexpr const char* archive_banner = "           WARNING!!!      WARNING!!!       WARNING!!!";

[[noreturn]] void warn_directory_not_found(ScriptContext& ctx, Text source) {
    show_warning(ctx, {warning_banner, join({"           Directory Path ", source, " NOT FOUND, ABORTING."})});
    script_exit(ctx, "2");
}

[[noreturn]] void warn_archive_not_created(ScriptContext& ctx, Text archive_path) {
    show_warning(ctx, {archive_banner, join({"           Could NOT CREATE ", archive_path}),
                       "           Please Check Input Parameters."});
    script_exit(ctx, "2");
}

// makej names each directory it could not list: the archive then holds all
// but those, and the backup is incomplete.
[[noreturn]] void warn_directories_not_archived(ScriptContext& ctx, Text source) {
    show_warning(ctx, {warning_banner, join({"           Directories of ", source, " NOT ARCHIVED."})});
    script_exit(ctx, "2");
}

// The first line of Listj names the source when it equals it without regard
// to case, with or without one more backslash. It is kept as the lister
// spelled it, without that backslash: a name that differs from another only
// in case names its own directory in the lister's spelling alone.
bool names_source(StrVar& line, Text upper_source) {
    StrVar upper_line;
    str_set(upper_line, line);
    str_upper(upper_line);
    if (str_equal(upper_line, join({upper_source, "\\"}))) {
        StrVar count;
        str_set(count, line);
        str_length(count);
        num_sub(count, "1");
        str_mid(line, "1", count);
        str_set(upper_line, upper_source);
    }
    return str_equal(upper_line, upper_source);
}

// A run of reform that did not end with 0 left no sound archive behind.
bool run_failed(const ScriptContext& ctx) { return ctx.status != 0; }

}  // namespace

int main(int argc, char** argv) {
    static ScriptContext ctx;
    script_start(ctx, argc, argv, Parameters::taken, usage);
    hold_start_directory(ctx);
    const Text source = ctx.param(1);
    const Text target = ctx.param(2);
    const Text extension = ctx.param(3);

    // The source drive letter, in the letter case of the source.
    StrVar drive_letter;
    str_set(drive_letter, source);
    str_mid(drive_letter, "1", "1");

    // The store directory, in the root of the target drive. A target that
    // is no drive name is never run as a program: then no drive is selected
    // and the store directory is made on the current drive.
    select_drive(ctx, target);
    make_dir(ctx, join({"\\", drive_letter, ".zip"}));

    // Back to the start drive and directory, where everything else runs.
    return_to_start(ctx);

    // The archive name: the source from its fourth character on, or "drive".
    StrVar count;
    str_set(count, source);
    str_length(count);
    num_sub(count, "3");
    StrVar archive_name;
    str_set(archive_name, source);
    str_mid(archive_name, "4", count);
    if (str_equal(archive_name, "")) str_set(archive_name, "drive");

    const StrVar archive_path = join({target, "\\", drive_letter, ".zip\\", archive_name, ".", extension});
    const StrVar reform = join({ctx.start_drive, "\\", ctx.start_dir, "\\reform"});

    if (str_equal(archive_name, "ROOT")) {
        // The files of the source drive's root directory alone.
        hold_archive_directory(ctx, archive_path);
        set_command_tail(ctx, {"-u", "-es", archive_path, join({drive_letter, ":\\*.", extension})});
        run_program(ctx, reform);
        if (run_failed(ctx) || !find_first(ctx, archive_path)) warn_archive_not_created(ctx, archive_path);
    } else {
        StrVar upper_source;
        str_set(upper_source, source);
        str_upper(upper_source);

        set_command_tail(ctx, {source});
        run_program(ctx, "makej");
        const bool every_directory_listed = ctx.status == 0;

        // The lister's first line must name the source itself.
        StrVar current_line;
        read_line(ctx, current_line, "Listj");
        str_trim_left(current_line);
        str_trim_right(current_line);
        if (!names_source(current_line, upper_source)) warn_directory_not_found(ctx, source);

        // One run of reform for each line, all into the one archive, which
        // no other run takes away before the last; a last line that the end
        // of the file cut off is not used.
        hold_archive_directory(ctx, archive_path);
        for (;;) {
            set_command_tail(ctx, {"-u", "-es", archive_path, join({current_line, "\\*.", extension})});
            run_program(ctx, reform);
            if (run_failed(ctx)) warn_archive_not_created(ctx, archive_path);
            read_line(ctx, current_line, "");
            str_trim_left(current_line);
            str_trim_right(current_line);
            read_at_end(ctx);
            if (ctx.status != 0) break;
        }
        read_close(ctx);
        if (!every_directory_listed) warn_directories_not_archived(ctx, source);
    }

    return_to_start(ctx);
    script_exit(ctx, "");
}
