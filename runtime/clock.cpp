// The machine's clock as scripts see it: one moment whose parts belong
// together, packed like a file stamp when it is to be compared with one.
#include "runtime/script.h"

namespace {

bool same_day(const dos::Date& a, const dos::Date& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

}  // namespace

Moment read_moment() {
    // The date and the time are two services: a midnight between the two
    // readings would give the time of one day and the date of another.
    dos::Date date = dos::get_date();
    dos::Time time = dos::get_time();
    const dos::Date date_after = dos::get_date();
    if (!same_day(date, date_after)) {
        date = date_after;
        time = dos::get_time();
    }
    return {date.year, date.month, date.day, time.hour, time.minute, time.second};
}

dos::FileStamp clock_stamp() {
    const Moment now = read_moment();
    return dos::pack_stamp({now.year, now.month, now.day, now.hour, now.minute, now.second});
}

void load_status(ScriptContext& ctx, uint16_t part) { ctx.status = part; }
