// packtree SOURCE TARGET: puts a whole directory tree (SOURCE, "C:\DATA"), or
// the files of a drive's root alone (SOURCE "C:\ROOT" in any letter case),
// into one archive in the archive store of the drive TARGET ("A:"), by one
// run of the archiver reform. The archive is TARGET\D.zip\NAME.zip, where D
// is the source drive letter and NAME the upper-cased path behind the
// source's first backslash ("drive" when there is none); the first line of a
// file "Label" in the current directory replaces the "zip".
//
// Prints nothing but a warning when the archiver fails or leaves no archive;
// exit code 0 when the archive is there, 2 after the warning. The target
// drive's current directory is its root afterwards.
#include "runtime/script.h"

namespace {

constexpr const char* usage =
    "usage: packtree SOURCE TARGET\n"
    "Puts the whole directory tree SOURCE (C:\\DATA) into one archive of the\n"
    "archive store on the drive TARGET (A:\\C.zip\\DATA.zip), through the archiver\n"
    "reform; the first line of a file Label in the current directory replaces the\n"
    "extension zip. SOURCE C:\\ROOT stands for the files of drive C's root alone.\n"
    "See packtree(1).\n";

[[noreturn]] void warn_archive_not_created(ScriptContext& ctx, Text archive_path) {
    show_warning(ctx, {warning_banner, join({"      FILE ", archive_path, " was NOT CREATED. "}),
                       "      Check the Parameters You specified."});
    script_exit(ctx, "2");
}

}  // namespace

int main(int argc, char** argv) {
    static ScriptContext ctx;
    script_start(ctx, argc, argv, Parameters::taken, usage);
    const Text source = ctx.param(1);
    const Text target = ctx.param(2);
    StrVar drive_letter, archive_name, rest, count, archive_file_name, label, archive_path;

    // D: the source drive letter, in the letter case of the source.
    str_set(drive_letter, source);
    str_mid(drive_letter, "1", "1");

    // The store directory, made in the root of the target drive; the
    // command interpreter's "cd\" takes the target drive to its root.
    select_drive(ctx, target);
    set_command_tail(ctx, {});
    run_program(ctx, "cd\\");
    make_dir(ctx, join({drive_letter, ".zip"}));

    // The archive name: the upper-cased part behind the first backslash.
    str_set(archive_name, source);
    str_split(archive_name, rest, "\\");
    str_upper(rest);
    str_set(count, rest);
    str_length(count);
    str_set(archive_name, rest);
    str_mid(archive_name, "2", count);
    if (str_equal(archive_name, "")) str_set(archive_name, "drive");

    return_to_start(ctx);

    // The archive file name: "zip", or the first line of "Label", blanks
    // and all, as its extension.
    str_set(archive_file_name, join({archive_name, ".zip"}));
    if (find_first(ctx, "Label")) {
        read_line(ctx, label, "Label");
        str_set(archive_file_name, join({archive_name, ".", label}));
    }
    str_set(archive_path, join({target, "\\", drive_letter, ".zip\\", archive_file_name}));

    if (str_equal(archive_name, "ROOT")) {
        set_command_tail(ctx, {"-u", "-es", "-p", archive_path, join({drive_letter, ":\\*.*"})});
    } else {
        set_command_tail(ctx, {"-u", "-es", "-r", "-p", archive_path, join({source, "\\*.*"})});
    }
    run_program(ctx, "reform");

    // An archiver that failed may have left an earlier archive in place: its
    // failure counts, not the file's presence alone.
    if (ctx.status != 0) warn_archive_not_created(ctx, archive_path);
    if (!find_first(ctx, archive_path)) warn_archive_not_created(ctx, archive_path);

    return_to_start(ctx);
    script_exit(ctx, "");
}
