// Dates read from database text: rb::Date::FromSQL and the readers of a
// field's text (date, integer, boolean), on arbitrary text. Run in UTC so
// that every valid date is one that exists.
#include "fuzz/fuzz_check.h"
#include "rbframework/database.h"
#include "rbframework/date.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

namespace {

bool isDigits(const std::string& s, std::size_t pos, std::size_t len) {
    if (pos + len > s.size()) return false;
    for (std::size_t i = pos; i < pos + len; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

int num(const std::string& s, std::size_t pos, std::size_t len) { return std::atoi(s.substr(pos, len).c_str()); }

int daysIn(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : d[m - 1];
}

void checkDate(const std::string& s) {
    const auto d = rb::Date::FromSQL(s);
    // What the text must look like for a date to come out of it.
    const bool shape = isDigits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && isDigits(s, 5, 2) && s[7] == '-' &&
                       isDigits(s, 8, 2);
    if (!shape) {
        FUZZ_CHECK(!d);
        return;
    }
    if (!d) return;
    FUZZ_CHECK(d->Month() >= 1 && d->Month() <= 12 && d->Day() >= 1 && d->Day() <= daysIn(d->Year(), d->Month()));
    FUZZ_CHECK(d->Hour() >= 0 && d->Hour() <= 23 && d->Minute() >= 0 && d->Minute() <= 59);
    FUZZ_CHECK(d->Second() >= 0 && d->Second() <= 59);
    FUZZ_CHECK(d->Year() >= 0 && d->Year() <= 10000);

    const int y = num(s, 0, 4), mo = num(s, 5, 2), day = num(s, 8, 2);
    FUZZ_CHECK(mo >= 1 && mo <= 12 && day >= 1 && day <= 31);
    int h = 0, mi = 0, sec = 0;
    if (s.size() > 10) {
        FUZZ_CHECK(s[10] == ' ' || s[10] == 'T');
        h = num(s, 11, 2);
        mi = num(s, 14, 2);
        if (s.size() > 16) sec = num(s, 17, 2);
    }
    // A date the calendar has reads back as written.
    if (day <= daysIn(y, mo) && sec < 60) {
        char want[32];
        std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, day, h, mi, sec);
        FUZZ_CHECK(d->SQLDateTime() == want);
    }
    // Its text parses to the same date, and so do its seconds.
    if (d->Year() <= 9999) {
        const auto again = rb::Date::FromSQL(d->SQLDateTime());
        FUZZ_CHECK(again && *again == *d && again->SQLDateTime() == d->SQLDateTime());
    }
    rb::Date e = *d;
    e.TotalSeconds(d->TotalSeconds());
    FUZZ_CHECK(e.SQLDateTime() == d->SQLDateTime());
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool iequals(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

void checkField(const std::string& s) {
    const rb::DatabaseField f{rb::SqlValue(s)};
    const std::string t = trimmed(s);

    // The date of a field is that of its text without the blanks around it.
    const auto d = f.DateValue();
    const auto ref = rb::Date::FromSQL(t);
    FUZZ_CHECK(d.has_value() == ref.has_value());
    if (d) FUZZ_CHECK(*d == *ref);

    // A plain decimal integer reads as itself, clamped to the 64-bit range.
    const int64_t n = f.IntegerValue();
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    const bool negative = i == 1 && t[0] == '-';
    if (i < t.size() && t.find_first_not_of("0123456789", i) == std::string::npos) {
        // Compare digit by digit with the range's limit.
        std::string digits = t.substr(i);
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        const std::string lim = negative ? "9223372036854775808" : "9223372036854775807";
        const bool over = digits.size() > lim.size() || (digits.size() == lim.size() && digits > lim);
        if (over) {
            FUZZ_CHECK(n == (negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max()));
        } else {
            FUZZ_CHECK(std::to_string(n) == (digits.empty() ? "0" : (negative ? "-" : "") + digits));
        }
    }
    if (t.empty() || !(t[0] == '+' || t[0] == '-' || t[0] == '.' || (t[0] >= '0' && t[0] <= '9') ||
                       std::strchr("iInN", t[0])))
        FUZZ_CHECK(n == 0);

    // True and False in any case; otherwise a number other than 0.
    const bool b = f.BooleanValue();
    if (iequals(t, "true")) FUZZ_CHECK(b);
    if (iequals(t, "false")) FUZZ_CHECK(!b);
    if (n != 0 && !iequals(t, "false")) FUZZ_CHECK(b);
    (void)f.DoubleValue();
    FUZZ_CHECK(f.StringValue() == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool utc = [] {
        setenv("TZ", "UTC0", 1);
        tzset();
        return true;
    }();
    (void)utc;
    const std::string s(reinterpret_cast<const char*>(data), size);
    checkDate(s);
    checkField(s);

    // A number field: the same readers on the bytes as an integer or a real,
    // including infinities and NaN.
    if (size >= 8) {
        int64_t i;
        double x;
        std::memcpy(&i, data, 8);
        std::memcpy(&x, data, 8);
        const rb::DatabaseField fi{rb::SqlValue(static_cast<long long>(i))}, fx{rb::SqlValue(x)};
        FUZZ_CHECK(fi.IntegerValue() == i && fi.BooleanValue() == (i != 0) && !fi.DateValue());
        const int64_t xi = fx.IntegerValue();
        if (x != x) FUZZ_CHECK(xi == 0);
        if (x >= 9.3e18) FUZZ_CHECK(xi == std::numeric_limits<int64_t>::max());
        if (x <= -9.3e18) FUZZ_CHECK(xi == std::numeric_limits<int64_t>::min());
        FUZZ_CHECK(fx.BooleanValue() == (x != 0) && !fx.DateValue());
        (void)fx.StringValue();
    }
    return 0;
}
