// The local-time source of vesk.fost.
//
// datetime's own conversions, followed step by step so the digits are the
// same for every instant and zone: the platform's localtime_r under the same
// zone state, the same rounding of float seconds, the same clamping of leap
// seconds.  Instants near the ends of datetime's range, or ones the platform
// refuses, are left to the interpreter, for its exact result or error.

#include "fost/fost.hpp"

#include "core/clock.hpp"

#include <cmath>

namespace vesk::fost {

void put_digits(char* out, long long value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// "yymmddHHMMSS" of a POSIX second in local time.
bool local_digits(long long seconds, char* out)
{
    clock::LocalSecond local;
    if (!clock::local_second(seconds, local)) return false;
    if (local.year < 2 || local.year > 9998) return false;
    put_digits(out, local.year % 100, 2);
    put_digits(out + 2, local.month, 2);
    put_digits(out + 4, local.day, 2);
    put_digits(out + 6, local.hour, 2);
    put_digits(out + 8, local.minute, 2);
    put_digits(out + 10, local.second < 59 ? local.second : 59, 2);
    return true;
}

namespace {

double round_half_even(double x)
{
    double rounded = std::round(x);
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    return rounded;
}

}  // namespace

// The first 15 characters of datetime.fromtimestamp(ms / 1e3).strftime(
// "%y%m%d%H%M%S%f"): year to second, then milliseconds.
bool stamp_of_milliseconds(long long ms, char* out)
{
    constexpr long long exact = 1LL << 53;  // converts to float without rounding
    if (ms > exact || ms < -exact) return false;
    volatile double seconds = static_cast<double>(ms) / 1e3;
    double whole;
    volatile double part = std::modf(seconds, &whole);
    part = part * 1e6;
    part = round_half_even(part);
    if (part >= 1e6) {
        part = part - 1e6;
        whole += 1.0;
    } else if (part < 0) {
        part = part + 1e6;
        whole -= 1.0;
    }
    const long us = static_cast<long>(part);
    if (!local_digits(static_cast<long long>(whole), out)) return false;
    put_digits(out + 12, us / 1000, 3);
    return true;
}

}  // namespace vesk::fost
