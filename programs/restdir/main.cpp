// restdir DIRECTORY STORE [MODE]: restores the archive of one directory
// ("C:\DATA") from the archive store on STORE ("A:", or a path) through the
// extractor uncover. MODE chooses where the files go:
//   (none)  back into DIRECTORY itself
//   zip     into the drive's root directory plus the archive's name
//   ^EXT    into the side directory DIRECTORY\EXTx, from the archive of EXT
//   other   into a new directory named from MODE and the directory's path
// The side-directory and new-name restores first show "extname.txt" or
// "newname.txt" once; the file "swmsg" in the current directory remembers
// that they were shown.
//
// A missing archive, or an extractor that reports a failure, is a message,
// a pause and exit code 2; exit code 0 after a restore.
#include "runtime/script.h"

namespace {

constexpr const char* usage =
    "usage: restdir DIRECTORY STORE [MODE]\n"
    "Restores the archive of DIRECTORY (C:\\DATA) from the archive store on STORE\n"
    "(A:) through the extractor uncover: without MODE into DIRECTORY itself, with\n"
    "zip into the drive's root plus the archive's name, with ^EXT from the archive\n"
    "of EXT into the side directory DIRECTORY\\EXTx, with any other MODE into a new\n"
    "directory named from MODE and the directory's path.\n"
    "See restdir(1).\n";

[[noreturn]] void warn_archive_missing(ScriptContext& ctx, Text archive_path) {
    show_warning(ctx, {join({"   File ", archive_path, " does not exist. Press Ctl-Break or Ctl-c to "}),
                       "   abort!!!"});
    script_exit(ctx, "2");
}

[[noreturn]] void warn_restore_incomplete(ScriptContext& ctx, Text archive_path) {
    show_warning(ctx, {join({"   Restore of ", archive_path, " did NOT complete!"}),
                       "   Press Ctl-Break or Ctl-c to abort!!!"});
    return_to_start(ctx);
    script_exit(ctx, "2");
}

// Whether the notes are to be shown: not when the first line of "swmsg"
// reads as 1; otherwise they will be, and "swmsg" says so from now on.
void check_notes(ScriptContext& ctx, StrVar& notes_flag) {
    StrVar shown;
    str_set(notes_flag, "0");
    read_line(ctx, shown, "swmsg");
    num_equal(ctx, "1", shown);
    if (ctx.status != 0) return;
    str_set(notes_flag, "1");
    redirect_to(ctx, "swmsg");
    echo(ctx, "1");
    echo(ctx, "\r\n");
    redirect_end(ctx);
}

void show_notes(ScriptContext& ctx, Text notes_flag, Text notes_file) {
    if (str_equal(notes_flag, "0")) return;
    show_file(ctx, notes_file);
    pause(ctx);
}

// The archives of a drive's root and of its own files restore into the side
// directory in that root; the extension is compared as typed.
void check_root(Text drive_letter, Text extension, StrVar& stored_name, StrVar& restore_target) {
    str_upper(stored_name);
    if (str_equal(stored_name, join({"DRIVE.", extension}))) {
        str_set(restore_target, join({drive_letter, ":\\", extension, "x"}));
    }
    if (str_equal(stored_name, join({"ROOT.", extension}))) {
        str_set(restore_target, join({drive_letter, ":\\", extension, "x"}));
    }
}

}  // namespace

int main(int argc, char** argv) {
    static ScriptContext ctx;
    script_start(ctx, argc, argv, Parameters::taken, usage);
    const Text directory = ctx.param(1);
    const Text store = ctx.param(2);
    const Text mode = ctx.param(3);
    StrVar drive_letter, archive_name, rest, count, stored_name, restore_target;
    StrVar notes_flag, extension, first_character, new_directory, archive_path;

    str_set(drive_letter, directory);
    str_mid(drive_letter, "1", "1");

    // The archive name: the upper-cased part behind the first backslash.
    str_set(archive_name, directory);
    str_split(archive_name, rest, "\\");
    str_upper(rest);
    str_set(count, rest);
    str_length(count);
    str_set(archive_name, rest);
    str_mid(archive_name, "2", count);
    if (str_equal(archive_name, "")) str_set(archive_name, "drive");
    str_set(stored_name, archive_name);

    str_set(restore_target, directory);

    if (str_equal(mode, "zip")) {
        // Zip mode: into the drive's root plus the archive name.
        str_upper(stored_name);
        str_set(restore_target, join({drive_letter, ":\\", stored_name}));
        if (str_equal(stored_name, "ROOT")) str_set(restore_target, join({drive_letter, ":\\"}));
        if (str_equal(stored_name, "DRIVE")) str_set(restore_target, join({drive_letter, ":\\"}));
    } else if (str_equal(mode, "")) {
        // Plain mode: back into the directory itself.
        check_root(drive_letter, extension, stored_name, restore_target);
    } else {
        check_notes(ctx, notes_flag);
        str_set(extension, mode);
        str_set(first_character, mode);
        str_mid(first_character, "1", "1");
        if (str_equal(first_character, "^")) {
            // Side-directory mode: the archive of one extension, into a
            // directory named after it.
            show_notes(ctx, notes_flag, "extname.txt");
            str_mid(extension, "2", "4");
            str_set(restore_target, join({directory, "\\", extension, "x"}));
            if (!str_equal(stored_name, "DRIVE")) str_set(stored_name, join({stored_name, ".", extension}));
            check_root(drive_letter, extension, stored_name, restore_target);
        } else {
            // New-name mode: into a directory named from the mode and the
            // archive name, cut at 8 characters.
            show_notes(ctx, notes_flag, "newname.txt");
            str_set(new_directory, join({mode, archive_name}));
            str_mid(new_directory, "1", "8");
            str_set(restore_target, join({drive_letter, ":\\", new_directory}));
            str_set(stored_name, join({archive_name, ".", mode}));
        }
    }

    // The archive, stored under its name or under its name + ".zip".
    str_set(archive_path, join({store, "\\", drive_letter, ".zip\\", stored_name}));
    if (!find_first(ctx, archive_path)) {
        if (!find_first(ctx, join({archive_path, ".zip"}))) warn_archive_missing(ctx, archive_path);
    }

    set_command_tail(ctx, {"-d", "-o", archive_path, restore_target});
    run_program(ctx, "uncover");
    if (ctx.status != 0) warn_restore_incomplete(ctx, archive_path);

    return_to_start(ctx);
    script_exit(ctx, "");
}
