// stamplog
//
// Clears the screen and appends one line with the present date and time to
// "Backup.log" in the current directory, which is created when missing:
// "DATE: MM/DD/YYYY   TIME: HH:MM " and CR LF. Takes no parameters; ends
// with 0, or with 2 and one line on standard error when the line could not
// be written whole (the log neither opened nor created, or the disk full),
// for a run that logged nothing must not pass for one that did.
#include "runtime/script.h"

namespace {

constexpr const char* usage =
    "usage: stamplog\n"
    "Clears the screen and appends one line with the present date and time to the\n"
    "file Backup.log in the current directory, which it creates when missing.\n"
    "See stamplog(1).\n";

// Day, month, hour and minute are written with two digits.
void add_leading_zero(ScriptContext& ctx, StrVar& part_text) {
    num_greater(ctx, "10", part_text);
    if (ctx.status != 0) str_set(part_text, join({"0", part_text}));
}

}  // namespace

int main(int argc, char** argv) {
    static ScriptContext ctx;
    script_start(ctx, argc, argv, Parameters::none, usage);

    echo(ctx, "\x1b[2J");

    // One moment, so that the line never mixes two days or two minutes.
    const Moment now = read_moment();

    StrVar day_text;
    load_status(ctx, now.day);
    status_text(ctx, day_text);
    add_leading_zero(ctx, day_text);

    StrVar month_text;
    load_status(ctx, now.month);
    status_text(ctx, month_text);
    add_leading_zero(ctx, month_text);

    StrVar year_text;
    load_status(ctx, now.year);
    status_text(ctx, year_text);

    const StrVar date_text = join({month_text, "/", day_text, "/", year_text});

    StrVar hour_text;
    load_status(ctx, now.hour);
    status_text(ctx, hour_text);
    add_leading_zero(ctx, hour_text);

    StrVar minute_text;
    load_status(ctx, now.minute);
    status_text(ctx, minute_text);
    add_leading_zero(ctx, minute_text);

    const StrVar time_text = join({hour_text, ":", minute_text});

    // The first block creates the log when it is missing; the line then goes
    // after its last byte, whatever that is. The line and its break are one
    // write, so that the line of another run stamping the log at the same
    // moment comes before or after it, never inside.
    redirect_append(ctx, "Backup.log");
    redirect_end(ctx);
    redirect_append(ctx, "Backup.log");
    echo(ctx, join({"DATE: ", date_text, "   TIME: ", time_text, " ", "\r\n"}));
    redirect_end(ctx);
    const bool line_logged = redirect_written(ctx);
    redirect_append(ctx, "Backup.log");
    redirect_end(ctx);

    if (!line_logged) script_fail(ctx, "the date and time line could not be written whole to Backup.log");
    script_exit(ctx, "");
}
