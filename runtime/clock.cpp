// The machine's clock as scripts see it: one moment whose parts belong
// together, packed like a file stamp when it is to be compared with one.
#include "runtime/script.h"

namespace {

bool same_day(const dos::Date& a, const dos::Date& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// date = (year-1980)<<9 | month<<5 | day; time = hour<<11 | minute<<5 | seconds/2.
uint16_t packed_date(const Moment& moment) {
    return static_cast<uint16_t>((moment.year - 1980) << 9 | moment.month << 5 | moment.day);
}

uint16_t packed_time(const Moment& moment) {
    return static_cast<uint16_t>(moment.hour << 11 | moment.minute << 5 | moment.second / 2);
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
    return {packed_time(now), packed_date(now)};
}

void load_status(ScriptContext& ctx, uint16_t part) { ctx.status = part; }
