// The local date and time of a POSIX second, as the platform's localtime_r
// gives it, kept per thread for the last second converted.
//
// localtime_r takes the C library's time-zone lock, so threads that each read
// the clock many times a second would queue on it; a thread asks it once a
// second instead.  The cache is per thread and plain data, so it needs no
// guard and no clean-up.  A time-zone change (TZ and time.tzset()) is seen
// from the next second on.
#pragma once

#include <ctime>

namespace vesk::clock {

struct LocalSecond {
    long long year;  // full year
    int month;       // 1-12
    int day;         // 1-31
    int hour;
    int minute;
    int second;      // 0-60: a leap second reads 60
};

// The local fields of `seconds`; false when the platform cannot convert it.
inline bool local_second(long long seconds, LocalSecond& out)
{
    thread_local long long t_second = 0;
    thread_local bool t_valid = false;
    thread_local LocalSecond t_fields{};
    if (t_valid && t_second == seconds) {
        out = t_fields;
        return true;
    }
    const time_t t = static_cast<time_t>(seconds);
    if (static_cast<long long>(t) != seconds) return false;
    tm local{};
    if (localtime_r(&t, &local) == nullptr) return false;
    t_fields = {local.tm_year + 1900LL, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
    t_second = seconds;
    t_valid = true;
    out = t_fields;
    return true;
}

}  // namespace vesk::clock
