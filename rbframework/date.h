#pragma once
// Dates in local time. TotalSeconds counts local seconds since
// 1904-01-01 00:00:00. The setters normalise: Day(32) rolls into the next
// month, Hour(25) into the next day.
#include <compare>
#include <ctime>
#include <optional>
#include <string>

namespace rb {

class Date {
public:
    // Now (or the time fixed by SetNowForTesting).
    Date();

    double TotalSeconds() const;
    void TotalSeconds(double s);

    int Year() const { return year_; }
    void Year(int v);
    int Month() const { return month_; }
    void Month(int v);
    int Day() const { return day_; }
    void Day(int v);
    int Hour() const { return hour_; }
    void Hour(int v);
    int Minute() const { return minute_; }
    void Minute(int v);
    int Second() const { return second_; }
    void Second(int v);

    int DayOfWeek() const;  // 1 = Sunday
    int DayOfYear() const;  // 1 = January 1st

    // Offset of local time from GMT in hours at this date. Setting it moves
    // the fields so that the same instant reads in that offset.
    double GMTOffset() const;
    void GMTOffset(double hours);

    std::string SQLDateTime() const;  // "YYYY-MM-DD HH:MM:SS"
    // The same text, appended to `to` (no text of its own is made).
    void AppendSQLDateTime(std::string& to) const;
    std::string SQLDate() const;      // "YYYY-MM-DD"
    // Sets from "YYYY-MM-DD[ HH:MM[:SS]]"; a text that does not parse leaves
    // the date unchanged.
    void SQLDateTime(const std::string& s);
    void SQLDate(const std::string& s) { SQLDateTime(s); }
    static std::optional<Date> FromSQL(const std::string& s);

    std::time_t unixTime() const;
    // The offset of local time from UTC at the instant t, in seconds, as
    // localtime_r gives it (the readings of the last few instants asked on
    // this thread kept); nothing where it gives none.
    static std::optional<long> LocalOffsetAt(std::time_t t);
    static Date FromUnix(std::time_t t);

    // Compared by TotalSeconds.
    bool operator==(const Date& o) const { return TotalSeconds() == o.TotalSeconds(); }
    std::partial_ordering operator<=>(const Date& o) const { return TotalSeconds() <=> o.TotalSeconds(); }

    // While one is alive on a thread, the dates that thread converts read
    // the zone as TZ read at the first conversion after it was made: TZ is
    // not looked at again for every date (a worker that dates every file of
    // a folder). Nothing may change TZ meanwhile (no other thread may while
    // a date is converted anyway).
    class ZoneHeld {
    public:
        ZoneHeld();
        ~ZoneHeld();
        ZoneHeld(const ZoneHeld&) = delete;
        ZoneHeld& operator=(const ZoneHeld&) = delete;
    };

    // Fixes "now" for tests (nullopt = real time).
    static void SetNowForTesting(std::optional<std::time_t> t);
    static std::time_t Now();

private:
    struct Unset {};
    explicit Date(Unset) {}  // the fields of 1904-01-01, for a date set right after
    void setFields(int y, int mo, int d, int h, int mi, int s);
    void fromUnix(std::time_t t);
    int year_ = 1904, month_ = 1, day_ = 1, hour_ = 0, minute_ = 0, second_ = 0;
    double fraction_ = 0;    // sub-second part of TotalSeconds
    double gmtOffset_ = 0;   // hours, of the zone the fields read in
    bool localZone_ = true;  // fields are in the system's zone (not a set offset)
};

} // namespace rb
