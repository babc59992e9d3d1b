#include "rbframework/date.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace rb {

namespace {

std::optional<std::time_t> g_now;

// Days since 1970-01-01 of a proleptic Gregorian date (any month/day range
// is accepted and normalised).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Fold the month into 1..12 first.
    int64_t m0 = m - 1;
    y += (m0 >= 0 ? m0 / 12 : -((11 - m0) / 12));
    m0 = ((m0 % 12) + 12) % 12;
    m = m0 + 1;
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + (d - 1);
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t yy = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

// Seconds from 1904-01-01 00:00:00 to 1970-01-01 00:00:00.
constexpr int64_t kEpoch1904 = 2082844800;

int64_t naiveSeconds(int y, int mo, int d, int h, int mi, int s) {
    return daysFromCivil(y, mo, d) * 86400 + int64_t(h) * 3600 + int64_t(mi) * 60 + s;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// localtime_r, with the readings of the last few instants asked on this
// thread kept: the files of a folder often share their dates, and every
// conversion takes the C library's one lock of the zone, which the threads
// that list folders would otherwise wait on in turn. The readings are kept
// for the zone they were made in (TZ as it reads now).
struct Kept {
    std::time_t t = 0;
    bool set = false;
    struct tm tm {};
};
// The readings kept on a thread, and the local readings whose instants were
// found (see localInstant), for the zone they were made in.
struct ZoneCache {
    std::string zone;
    bool zoneSet = false;
    Kept kept[16];
    struct Found {
        int64_t naive = 0;
        bool set = false;
        std::optional<std::time_t> t;
        struct tm tm {};
    } found[16];
};

thread_local ZoneCache t_cache;
// Zones held on this thread (Date::ZoneHeld), and whether TZ was looked at
// since the outermost was made.
thread_local int t_zoneHolds = 0;
thread_local bool t_zoneChecked = false;

// The thread's cache, emptied when TZ no longer reads as it did. While the
// zone is held, TZ is looked at once.
ZoneCache& zoneCache() {
    ZoneCache& cache = t_cache;
    if (t_zoneHolds > 0) {
        if (t_zoneChecked) return cache;
        t_zoneChecked = true;
    }
    const char* zone = std::getenv("TZ");
    if ((zone != nullptr) != cache.zoneSet || (zone && cache.zone != zone)) {
        cache.zoneSet = zone != nullptr;
        cache.zone = zone ? zone : "";
        for (Kept& k : cache.kept) k.set = false;
        for (ZoneCache::Found& f : cache.found) f.set = false;
    }
    return cache;
}

// localReading with the cache checked against TZ by the caller.
bool localReadingIn(ZoneCache& cache, std::time_t t, struct tm& out) {
    Kept& k = cache.kept[static_cast<uint64_t>(t) % 16];
    if (k.set && k.t == t) {
        out = k.tm;
        return true;
    }
    if (!localtime_r(&t, &out)) return false;
    k.t = t;
    k.tm = out;
    k.set = true;
    return true;
}

bool localReading(std::time_t t, struct tm& out) { return localReadingIn(zoneCache(), t, out); }

// The instant that the local wall-clock reading `naive` (seconds as if UTC)
// stands for, when exactly one instant does, with its reading in *at. Found
// with localtime_r alone, which reads the zone once, where mktime looks at
// the zone file on every call. Nothing for a reading that a daylight-saving
// change skips or repeats, or out of the system's range: mktime settles
// those.
std::optional<std::time_t> uniqueLocalInstant(ZoneCache& cache, int64_t naive, struct tm* at) {
    auto readAt = [&cache](int64_t t, struct tm& tm) { return localReadingIn(cache, static_cast<std::time_t>(t), tm); };
    // The offsets a day either side cover every change of one reading.
    struct tm tm {};
    if (!readAt(naive - 86400, tm)) return std::nullopt;
    const long before = tm.tm_gmtoff;
    if (!readAt(naive + 86400, tm)) return std::nullopt;
    const long after = tm.tm_gmtoff;
    std::optional<std::time_t> found;
    // (The same offset either side gives one instant to look at.)
    const long offsets[2] = {before, after};
    for (int i = 0; i < (after == before ? 1 : 2); ++i) {
        const long off = offsets[i];
        const int64_t t = naive - off;
        if (!readAt(t, tm) || tm.tm_gmtoff != off) continue;
        if (found && *found != static_cast<std::time_t>(t)) return std::nullopt;  // repeated
        found = static_cast<std::time_t>(t);
        *at = tm;
    }
    // An offset of the middle that neither side shows (two changes within
    // two days) is left to mktime as well.
    if (found && (!readAt(naive, tm) || (tm.tm_gmtoff != before && tm.tm_gmtoff != after))) return std::nullopt;
    return found;
}

// uniqueLocalInstant, with the answers for the last few readings asked on
// this thread kept: the files of a folder often share their dates, and each
// answer takes several readings.
std::optional<std::time_t> localInstant(int64_t naive, struct tm* at) {
    ZoneCache& cache = zoneCache();
    ZoneCache::Found& f = cache.found[static_cast<uint64_t>(naive) % 16];
    if (!f.set || f.naive != naive) {
        f.t = uniqueLocalInstant(cache, naive, &f.tm);
        f.naive = naive;
        f.set = true;
    }
    if (f.t) *at = f.tm;
    return f.t;
}

} // namespace

Date::ZoneHeld::ZoneHeld() {
    if (t_zoneHolds++ == 0) t_zoneChecked = false;
}

Date::ZoneHeld::~ZoneHeld() { --t_zoneHolds; }

std::optional<long> Date::LocalOffsetAt(std::time_t t) {
    struct tm tm {};
    if (!localReading(t, tm)) return std::nullopt;
    return tm.tm_gmtoff;
}

void Date::SetNowForTesting(std::optional<std::time_t> t) { g_now = t; }

std::time_t Date::Now() { return g_now ? *g_now : std::time(nullptr); }

Date::Date() { fromUnix(Now()); }

Date Date::FromUnix(std::time_t t) {
    Date d{Unset{}};
    d.fromUnix(t);
    return d;
}

void Date::fromUnix(std::time_t t) {
    struct tm tm {};
    localReading(t, tm);
    year_ = tm.tm_year + 1900;
    month_ = tm.tm_mon + 1;
    day_ = tm.tm_mday;
    hour_ = tm.tm_hour;
    minute_ = tm.tm_min;
    second_ = tm.tm_sec;
    fraction_ = 0;
    gmtOffset_ = tm.tm_gmtoff / 3600.0;
    localZone_ = true;
}

// Takes the fields as local wall-clock time and normalises them. In the
// system's zone this goes through mktime, so a time that a daylight-saving
// change skips moves forward by the change and the offset follows the date;
// with a set offset it is plain calendar arithmetic.
void Date::setFields(int y, int mo, int d, int h, int mi, int s) {
    int64_t naive = naiveSeconds(y, mo, d, h, mi, s);
    if (localZone_) {
        int64_t days = floorDiv(naive, 86400);
        int64_t rem = naive - days * 86400;
        int cy, cm, cd;
        civilFromDays(days, cy, cm, cd);
        struct tm tm {};
        tm.tm_year = cy - 1900;
        tm.tm_mon = cm - 1;
        tm.tm_mday = cd;
        tm.tm_hour = static_cast<int>(rem / 3600);
        tm.tm_min = static_cast<int>(rem / 60 % 60);
        tm.tm_sec = static_cast<int>(rem % 60);
        tm.tm_isdst = -1;
        std::time_t t;
        struct tm at {};
        if (auto unique = localInstant(days * 86400 + rem, &at)) {
            t = *unique;
            tm = at;
        } else {
            t = mktime(&tm);
        }
        if (t != static_cast<std::time_t>(-1) || (tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
            year_ = tm.tm_year + 1900;
            month_ = tm.tm_mon + 1;
            day_ = tm.tm_mday;
            hour_ = tm.tm_hour;
            minute_ = tm.tm_min;
            second_ = tm.tm_sec;
            gmtOffset_ = tm.tm_gmtoff / 3600.0;
            return;
        }
        // Out of the system's range: fall through to calendar arithmetic.
    }
    int64_t days = floorDiv(naive, 86400);
    int64_t rem = naive - days * 86400;
    civilFromDays(days, year_, month_, day_);
    hour_ = static_cast<int>(rem / 3600);
    minute_ = static_cast<int>(rem / 60 % 60);
    second_ = static_cast<int>(rem % 60);
}

double Date::TotalSeconds() const {
    return static_cast<double>(naiveSeconds(year_, month_, day_, hour_, minute_, second_) + kEpoch1904) + fraction_;
}

void Date::TotalSeconds(double s) {
    if (!std::isfinite(s)) return;
    double whole = std::floor(s);
    fraction_ = s - whole;
    int64_t n = static_cast<int64_t>(whole) - kEpoch1904;
    int64_t days = floorDiv(n, 86400);
    int64_t rem = n - days * 86400;
    int y, m, d;
    civilFromDays(days, y, m, d);
    setFields(y, m, d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
}

void Date::Year(int v) { setFields(v, month_, day_, hour_, minute_, second_); }
void Date::Month(int v) { setFields(year_, v, day_, hour_, minute_, second_); }
void Date::Day(int v) { setFields(year_, month_, v, hour_, minute_, second_); }
void Date::Hour(int v) { setFields(year_, month_, day_, v, minute_, second_); }
void Date::Minute(int v) { setFields(year_, month_, day_, hour_, v, second_); }
void Date::Second(int v) { setFields(year_, month_, day_, hour_, minute_, v); }

int Date::DayOfWeek() const {
    int64_t days = daysFromCivil(year_, month_, day_);  // 1970-01-01 was a Thursday (5)
    return static_cast<int>(((days + 4) % 7 + 7) % 7) + 1;
}

int Date::DayOfYear() const {
    return static_cast<int>(daysFromCivil(year_, month_, day_) - daysFromCivil(year_, 1, 1)) + 1;
}

double Date::GMTOffset() const { return gmtOffset_; }

void Date::GMTOffset(double hours) {
    if (!std::isfinite(hours) || std::fabs(hours) > 24) return;
    // The same instant, read in the new offset.
    double shift = (hours - gmtOffset_) * 3600.0;
    double s = TotalSeconds() + shift;
    localZone_ = false;
    gmtOffset_ = hours;
    TotalSeconds(s);
}

std::time_t Date::unixTime() const {
    int64_t naive = naiveSeconds(year_, month_, day_, hour_, minute_, second_);
    return static_cast<std::time_t>(naive - static_cast<int64_t>(std::llround(gmtOffset_ * 3600.0)));
}

std::string Date::SQLDateTime() const {
    std::string s;
    AppendSQLDateTime(s);
    return s;
}

void Date::AppendSQLDateTime(std::string& to) const {
    // Written digit by digit: a run logs a date for every file it looks at.
    if (year_ >= 0 && year_ <= 9999 && month_ >= 0 && month_ <= 99 && day_ >= 0 && day_ <= 99 && hour_ >= 0 &&
        hour_ <= 99 && minute_ >= 0 && minute_ <= 99 && second_ >= 0 && second_ <= 99) {
        char out[19];
        auto two = [](char* p, int v) {
            p[0] = static_cast<char>('0' + v / 10);
            p[1] = static_cast<char>('0' + v % 10);
        };
        two(out, year_ / 100);
        two(out + 2, year_ % 100);
        out[4] = '-';
        two(out + 5, month_);
        out[7] = '-';
        two(out + 8, day_);
        out[10] = ' ';
        two(out + 11, hour_);
        out[13] = ':';
        two(out + 14, minute_);
        out[16] = ':';
        two(out + 17, second_);
        to.append(out, sizeof out);
        return;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year_, month_, day_, hour_, minute_, second_);
    to.append(buf);
}

std::string Date::SQLDate() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year_, month_, day_);
    return buf;
}

std::optional<Date> Date::FromSQL(const std::string& s) {
    // YYYY-MM-DD, optionally followed by a blank or 'T' and HH:MM[:SS].
    auto num = [&](std::size_t pos, std::size_t len, int& out) {
        if (pos + len > s.size()) return false;
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        out = v;
        return true;
    };
    int y, mo, d, h = 0, mi = 0, sec = 0;
    if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    if (s.size() > 10) {
        if ((s[10] != ' ' && s[10] != 'T') || !num(11, 2, h) || s.size() < 16 || s[13] != ':' || !num(14, 2, mi))
            return std::nullopt;
        if (s.size() > 16 && (s[16] != ':' || !num(17, 2, sec))) return std::nullopt;
        if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    }
    Date r;
    r.fraction_ = 0;
    r.setFields(y, mo, d, h, mi, sec);
    return r;
}

void Date::SQLDateTime(const std::string& s) {
    if (auto d = FromSQL(s)) {
        fraction_ = 0;
        setFields(d->year_, d->month_, d->day_, d->hour_, d->minute_, d->second_);
    }
}

} // namespace rb
