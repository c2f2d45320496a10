// DOS's date and time: the host's local time, or the time that
// DRIVEPACK_CLOCK sets at the start of the process, running on from there.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/core.h"
#include "platform/machine.h"

namespace dos {
namespace {

// Seconds added to the host clock.
time_t clock_offset = 0;

struct timespec host_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Writes local only when the whole text passes, so a caller's struct keeps its old value on
// failure.
bool parse_clock(const char* text, struct tm& local) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int consumed = 0;
    // %n does not count towards the six conversions; it records how many characters were read.
    // Requiring 19 demands full-width fields: "2024-1-05T10:00:00" has 18 and is refused.
    if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6 ||
        text[consumed] != '\0' || consumed != 19) {
        return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    local = {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // A negative value makes mktime work out whether daylight saving time applies.
    local.tm_isdst = -1;
    return true;
}

// The offset is in whole seconds, so the nanoseconds are the host's own even when the clock is
// set; nullptr skips them.
struct tm local_now(long* nanoseconds) {
    struct timespec now = host_now();
    time_t seconds = now.tv_sec + clock_offset;
    struct tm local {};
    ::localtime_r(&seconds, &local);
    if (nanoseconds != nullptr) *nanoseconds = now.tv_nsec;
    return local;
}

}  // namespace

namespace core {

void start_clock() {
    clock_offset = 0;
    const char* given = std::getenv("DRIVEPACK_CLOCK");
    if (given == nullptr) return;
    struct tm local {};
    // Stays -1 when the text does not parse, so one test below covers that and a failing mktime.
    time_t set = -1;
    if (parse_clock(given, local)) set = ::mktime(&local);
    if (set == -1) {
        fail(std::string("DRIVEPACK_CLOCK must read YYYY-MM-DDTHH:MM:SS, not \"") + given + "\"");
    }
    // With the host at 1000 and set at 5000 the offset is 4000; ten seconds later local_now works
    // from 5010.
    clock_offset = set - host_now().tv_sec;
}

}  // namespace core

Date get_date() {
    struct tm local = local_now(nullptr);
    return {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint8_t>(local.tm_mon + 1),
            static_cast<uint8_t>(local.tm_mday), static_cast<uint8_t>(local.tm_wday)};
}

Time get_time() {
    long nanoseconds = 0;
    struct tm local = local_now(&nanoseconds);
    // Nanoseconds become hundredths, 0 to 99: 987,654,321 gives 98.
    return {static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min),
            static_cast<uint8_t>(local.tm_sec), static_cast<uint8_t>(nanoseconds / 10'000'000)};
}

}  // namespace dos
