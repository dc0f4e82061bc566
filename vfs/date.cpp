// Conversions between RFC 3339 text, timeval and epoch seconds, and the library's one sleep.
#include <errno.h>
#include <stdio.h>
#include <locale.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <string>

#include "velmvfs/velmvfs_utils.h"
#include "vfs/log.h"
#include "vfs/sleep.h"

namespace VELMVFS {
namespace Utils {

namespace {

// Reads the zone part of an RFC 3339 text; offsetSeconds is what has to be added to the
// time read as UTC.
bool ParseZone(const char* p, long& offsetSeconds) {
    if (*p == 'Z') {
        if (p[1] != '\0') return false;
        offsetSeconds = 0;
        return true;
    }
    if (*p != '+' && *p != '-') return false;
    const long sign = (*p == '+') ? 1 : -1;
    // Two digits of hours, then two of minutes with or without ':' between them; what
    // follows the minutes is not read.
    auto twoDigits = [](const char* d, int& value) {
        if (d[0] < '0' || d[0] > '9' || d[1] < '0' || d[1] > '9') return false;
        value = (d[0] - '0') * 10 + (d[1] - '0');
        return true;
    };
    int hours = 0, minutes = 0;
    if (!twoDigits(p + 1, hours)) return false;
    const char* m = p + 3;
    if (*m == ':') ++m;
    if (!twoDigits(m, minutes)) return false;
    if (hours > 23 || minutes > 59) return false;
    offsetSeconds = -sign * (hours * 60L + minutes) * 60L;
    return true;
}

}  // namespace

bool ParseRFC3339ToTime(const std::string& text, timeval& out) {
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    const char* p = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    bool ok = p != nullptr;
    long usec = 0;
    if (ok && *p == '.') {
        ++p;
        if (*p < '0' || *p > '9') ok = false;
        long value = 0, scale = 1000000;
        while (ok && *p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            scale /= 10;
            ++p;
            if (scale == 0) ok = false;
        }
        if (ok) usec = value * scale;
    }
    long offset = 0;
    if (ok) ok = ParseZone(p, offset);
    time_t seconds = 0;
    if (ok) {
        // The fields are UTC: timegm, never mktime (which would read them as local time).
        seconds = timegm(&tm);
        if (seconds == static_cast<time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31))
            ok = false;
    }
    if (!ok) {
        VFS_LOGE("Failed to parse %s", text.c_str());
        return false;
    }
    out.tv_sec = seconds + offset;
    out.tv_usec = usec;
    return true;
}

bool ParseTimeToRFC3339(const timeval* time, std::string& out) {
    if (time == nullptr) return false;
    struct tm tm;
    time_t seconds = time->tv_sec;
    if (gmtime_r(&seconds, &tm) == nullptr) return false;
    char buf[128];
    if (time->tv_usec != 0) {
        snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(time->tv_usec));
    } else {
        snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    out = buf;
    return true;
}

bool ParseEpochToRFC3339(long seconds, std::string& out) {
    timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    return ParseTimeToRFC3339(&tv, out);
}

bool ParseDropboxTimeToEcho(const std::string& text, long& out) {
    if (text.empty()) return false;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    // Day and month names are English whatever the process's locale (InitGlobal sets the
    // user's): they are read in the C locale.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr)) return false;
    if (strptime_l(text.c_str(), "%a, %d %b %Y %H:%M:%S %z", &tm, cLocale) == nullptr) return false;
    // The fields are the time at the given offset: read them as UTC and apply the offset
    // (strptime leaves it in tm_gmtoff), so the result does not depend on the local zone.
    const long gmtoff = tm.tm_gmtoff;
    time_t seconds = timegm(&tm);
    out = static_cast<long>(seconds) - gmtoff;
    return true;
}

// ---------------------------------------------------------------------------------------
// The one sleep.

namespace {
std::atomic<double> g_sleepScale{1.0};
std::atomic<void (*)(double)> g_sleepObserver{nullptr};
}  // namespace

void SetSleepScaleForTest(double factor) {
    g_sleepScale.store(factor < 0 ? 0 : factor);
}

void SetSleepObserverForTest(void (*observer)(double seconds)) {
    g_sleepObserver.store(observer);
}

void SleepFor(double seconds) {
    if (void (*observer)(double) = g_sleepObserver.load()) {
        observer(seconds);
    }
    double scaled = seconds * g_sleepScale.load();
    if (!(scaled > 0)) return;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(scaled);
    left.tv_nsec = static_cast<long>((scaled - std::floor(scaled)) * 1e9);
    if (left.tv_nsec >= 1000000000L) left.tv_nsec = 999999999L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace Utils
}  // namespace VELMVFS
