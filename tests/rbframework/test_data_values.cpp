// Dates, text encodings, memory blocks, MD5 and random numbers.
#include "rbframework/date.h"
#include "rbframework/encoding.h"
#include "rbframework/md5.h"
#include "rbframework/memoryblock.h"
#include "rbframework/random.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>

namespace {

// Runs a test in a fixed time zone and restores the previous one.
class InZone : public ::testing::Test {
protected:
    // When the zone data file is absent the test is marked skipped and TZ is left alone, so
    // changed_ stays false and TearDown restores nothing. Otherwise the previous TZ is saved
    // before it is overwritten.
    void useZone(const char* tz) {
        if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + tz)) GTEST_SKIP() << "no zone data for " << tz;
        const char* old = std::getenv("TZ");
        // An unset TZ is kept as nullopt rather than an empty string, so TearDown can unset it
        // again instead of setting it to empty text.
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("TZ", tz, 1);
        // tzset makes the C library reread TZ, so later local-time conversions use the new zone
        // rather than the one cached at start-up.
        tzset();
        changed_ = true;
    }
    void TearDown() override {
        if (!changed_) return;
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

    // A failed parse is recorded as a test failure but still returns a default Date, so the caller
    // never dereferences an empty optional.
    static rb::Date at(const std::string& sql) {
        auto d = rb::Date::FromSQL(sql);
        EXPECT_TRUE(d) << sql;
        return d ? *d : rb::Date();
    }

private:
    std::optional<std::string> saved_;
    bool changed_ = false;
};

using DateTest = InZone;

// TotalSeconds counts wall-clock seconds, not real ones. The two 2024 readings differ by
// 3801299696 − 3788166896 = 13132800 = 152 × 86400, exactly the 152 calendar days from January 15
// to June 15, even though the summer-time change lies between them.
TEST_F(DateTest, TotalSecondsCountsLocalSecondsSince1904) {
    useZone("America/New_York");
    struct Case {
        const char* sql;
        double seconds;
    };
    for (auto c : {Case{"1904-01-01 00:00:00", 0}, Case{"2024-06-15 12:34:56", 3801299696.0},
                   Case{"2024-01-15 12:34:56", 3788166896.0}}) {
        rb::Date d = at(c.sql);
        EXPECT_EQ(d.TotalSeconds(), c.seconds) << c.sql;
        // Setting the count back on a fresh Date must give the same text and the same count.
        rb::Date e;
        e.TotalSeconds(c.seconds);
        EXPECT_EQ(e.SQLDateTime(), c.sql);
        EXPECT_EQ(e.TotalSeconds(), c.seconds);
    }
    // Winter and summer offsets of the same zone.
    EXPECT_EQ(at("2024-01-15 12:00:00").GMTOffset(), -5);
    EXPECT_EQ(at("2024-06-15 12:00:00").GMTOffset(), -4);
}

TEST_F(DateTest, AddingAnHourAcrossTheSpringChange) {
    useZone("America/New_York");
    rb::Date d = at("2026-03-08 01:30:00");
    EXPECT_EQ(d.GMTOffset(), -5);
    // unixTime gives the real instant, so the check below measures real elapsed time rather than
    // the clock reading.
    std::time_t before = d.unixTime();
    d.TotalSeconds(d.TotalSeconds() + 3600);
    // 02:30 does not exist that night: the clock reads 03:30, one real hour later.
    EXPECT_EQ(d.SQLDateTime(), "2026-03-08 03:30:00");
    EXPECT_EQ(d.GMTOffset(), -4);
    // The clock reading moves two hours, from 01:30 to 03:30, but only 3600 real seconds pass.
    EXPECT_EQ(d.unixTime() - before, 3600);
}

TEST_F(DateTest, AReadingAskedAgainAnswersAsInTheZoneOfTheMoment) {
    // 02:30 on 2026-03-08 exists in London and is skipped in New York; the
    // answers a thread keeps for a reading are its zone's only.
    useZone("Europe/London");
    // The reading is taken in London, where 02:30 on that night exists.
    const double reading = at("2026-03-08 02:30:00").TotalSeconds();
    for (int round = 0; round < 2; ++round) {
        rb::Date d;
        d.TotalSeconds(reading);
        EXPECT_EQ(d.SQLDateTime(), "2026-03-08 02:30:00") << "round " << round;
        EXPECT_EQ(d.GMTOffset(), 0);
    }
    // Changing TZ with no hold in place makes every new Date read the new zone. The same count
    // lands on the skipped 02:30 in New York and reads as 03:30 at −4.
    setenv("TZ", "America/New_York", 1);
    tzset();
    for (int round = 0; round < 2; ++round) {
        rb::Date d;
        d.TotalSeconds(reading);
        EXPECT_EQ(d.SQLDateTime(), "2026-03-08 03:30:00") << "round " << round;
        EXPECT_EQ(d.GMTOffset(), -4);
    }
}

TEST_F(DateTest, AHeldZoneIsReadAgainByTheNextHold) {
    // A hold reads TZ once, at its first date; the next hold (and every
    // date outside one) reads it again, so a zone changed between two
    // folders' listings is the one the second folder's dates are read in.
    useZone("Europe/London");
    // One reading is reused for every case, so only the zone decides how it is shown.
    const double reading = at("2026-03-08 02:30:00").TotalSeconds();
    struct Case {
        const char* zone;
        const char* sql;
        double offset;
    };
    for (const Case& c : {Case{"Europe/London", "2026-03-08 02:30:00", 0},
                          Case{"America/New_York", "2026-03-08 03:30:00", -4},
                          Case{"Europe/London", "2026-03-08 02:30:00", 0}}) {
        setenv("TZ", c.zone, 1);
        tzset();
        // The hold lives for one case only. The third case returns to London and must not keep New
        // York from the case before it.
        const rb::Date::ZoneHeld held;
        for (int round = 0; round < 2; ++round) {
            rb::Date d;
            d.TotalSeconds(reading);
            EXPECT_EQ(d.SQLDateTime(), c.sql) << c.zone << ", round " << round;
            EXPECT_EQ(d.GMTOffset(), c.offset) << c.zone;
        }
    }
    setenv("TZ", "America/New_York", 1);
    tzset();
    // A Date outside any hold reads the current TZ.
    rb::Date outside;
    outside.TotalSeconds(reading);
    EXPECT_EQ(outside.SQLDateTime(), "2026-03-08 03:30:00");
}

TEST_F(DateTest, SettingTheHourAcrossChangesFollowsTheOffset) {
    useZone("America/New_York");
    struct Case {
        const char* start;
        int hour;
        const char* expect;
        double offset;
        long realHours;  // real time between start and result
    };
    // realHours is measured from midnight. On the spring night, 00:00 to 12:00 is 11 real hours.
    // Hour 2 does not exist, so the clock reads 03:00, two real hours on. The autumn change adds
    // an hour, giving 13. An ordinary day gives 12.
    for (auto c : {Case{"2026-03-08 00:00:00", 12, "2026-03-08 12:00:00", -4, 11},
                   Case{"2026-03-08 00:00:00", 2, "2026-03-08 03:00:00", -4, 2},
                   Case{"2026-11-01 00:00:00", 12, "2026-11-01 12:00:00", -5, 13},
                   Case{"2026-03-07 00:00:00", 12, "2026-03-07 12:00:00", -5, 12}}) {
        rb::Date d = at(c.start);
        std::time_t t0 = d.unixTime();
        d.Hour(c.hour);
        EXPECT_EQ(d.SQLDateTime(), c.expect) << c.start << " hour " << c.hour;
        EXPECT_EQ(d.GMTOffset(), c.offset) << c.expect;
        EXPECT_EQ(d.unixTime() - t0, c.realHours * 3600) << c.expect;
        // Building a Date from the resulting instant must give the same text, so the setter kept
        // instant and reading consistent.
        EXPECT_EQ(rb::Date::FromUnix(d.unixTime()).SQLDateTime(), c.expect);
    }
}

TEST_F(DateTest, SqlTextPadsEveryFieldAtTheYearEdges) {
    useZone("UTC");
    struct Case {
        int year;
        const char* sql;
    };
    // Years are padded to four characters, sign included. Year 1 gives "0001", 10000 takes five
    // digits, and −1 gives "-001".
    for (auto c : {Case{1, "0001-02-03 04:05:06"}, Case{999, "0999-02-03 04:05:06"}, Case{1904, "1904-02-03 04:05:06"},
                   Case{9999, "9999-02-03 04:05:06"}, Case{10000, "10000-02-03 04:05:06"},
                   Case{-1, "-001-02-03 04:05:06"}}) {
        rb::Date d = at("2000-02-03 04:05:06");
        d.Year(c.year);
        EXPECT_EQ(d.SQLDateTime(), c.sql) << c.year;
        // SQLDate must equal the part of SQLDateTime before the space.
        EXPECT_EQ(d.SQLDate(), std::string(c.sql).substr(0, std::string(c.sql).find(' '))) << c.year;
    }
    // Now, as a run stamps its rows.
    rb::Date::SetNowForTesting(1718454896);
    EXPECT_EQ(rb::Date().SQLDateTime(), "2024-06-15 12:34:56");
    EXPECT_EQ(rb::Date::FromUnix(0).SQLDateTime(), "1970-01-01 00:00:00");
    rb::Date::SetNowForTesting(std::nullopt);
}

TEST_F(DateTest, SettersNormaliseAndFieldsAreConsistent) {
    useZone("UTC");
    rb::Date d = at("2024-01-31 10:00:00");
    // Out-of-range fields carry over. January 32 becomes February 1 and month 13 becomes January
    // of 2025. Hour −1 on 2025-01-01 steps back to 23:00 the day before. Minute 61 after 23:00
    // gives 00:01 the next day.
    d.Day(32);
    EXPECT_EQ(d.SQLDate(), "2024-02-01");
    d.Month(13);
    EXPECT_EQ(d.SQLDate(), "2025-01-01");
    d.Hour(-1);
    EXPECT_EQ(d.SQLDateTime(), "2024-12-31 23:00:00");
    d.Minute(61);
    EXPECT_EQ(d.SQLDateTime(), "2025-01-01 00:01:00");
    d.SQLDateTime("2024-06-15 12:34:56");
    // Saturday is 7, so the week counts from Sunday as 1. Day of year: 31+29+31+30+31+15 = 167 in
    // a leap year.
    EXPECT_EQ(d.DayOfWeek(), 7);  // a Saturday
    EXPECT_EQ(d.DayOfYear(), 167);
    // Unparsable text leaves the date as it was.
    d.SQLDateTime("2024-13-99 nonsense");  // ignored
    EXPECT_EQ(d.SQLDateTime(), "2024-06-15 12:34:56");

    // Each entry lacks a full date, uses the wrong separator, has a month of zero, an hour of 25
    // or a bare hour, or joins date and time with something other than a space.
    for (const char* bad : {"", "2024", "2024-06", "2024/06/15", "2024-00-10", "2024-06-15 25:00", "2024-06-15 12",
                            "abcd-ef-gh", "2024-06-15X12:00"})
        EXPECT_FALSE(rb::Date::FromSQL(bad)) << bad;
    // A date alone is accepted and reads as midnight.
    EXPECT_EQ(rb::Date::FromSQL("2024-06-15")->SQLDateTime(), "2024-06-15 00:00:00");

    EXPECT_LT(at("2024-06-15 12:00:00"), at("2024-06-15 12:00:01"));
    EXPECT_EQ(at("2024-06-15 12:00:00"), at("2024-06-15 12:00:00"));

    // Setting the offset keeps the instant.
    rb::Date g = at("2024-06-15 12:00:00");
    std::time_t t = g.unixTime();
    // Setting the offset moves the reading, 12:00 at UTC to 20:00 at +8, while the instant stays
    // put.
    g.GMTOffset(8);
    EXPECT_EQ(g.SQLDateTime(), "2024-06-15 20:00:00");
    EXPECT_EQ(g.unixTime(), t);
}

TEST_F(DateTest, NowCanBeFixedForTests) {
    useZone("UTC");
    rb::Date::SetNowForTesting(std::time_t(1718454896));
    EXPECT_EQ(rb::Date().SQLDateTime(), "2024-06-15 12:34:56");
    rb::Date::SetNowForTesting(std::nullopt);
    // With the fixed time cleared, a new Date must be within five seconds of the system clock.
    EXPECT_NEAR(static_cast<double>(rb::Date().unixTime()), static_cast<double>(std::time(nullptr)), 5);
}

TEST(Encoding, MacRomanAndBig5) {
    EXPECT_EQ(rb::ConvertToUTF8("\x8E", rb::Encoding::MacRoman), "\xC3\xA9");  // é
    EXPECT_EQ(rb::ConvertToUTF8("caf\x8E!", rb::Encoding::MacRoman), "caf\xC3\xA9!");
    EXPECT_EQ(rb::ConvertFromUTF8("\xC3\xA9", rb::Encoding::MacRoman), "\x8E");
    // This encoding uses two bytes per character, so four bytes give the two characters shown.
    EXPECT_EQ(rb::ConvertToUTF8("\xA4\xA4\xA4\xE5", rb::Encoding::MacChineseTrad), "\xE4\xB8\xAD\xE6\x96\x87");  // 中文
    EXPECT_EQ(rb::ConvertFromUTF8("\xE4\xB8\xAD", rb::Encoding::MacChineseTrad), "\xA4\xA4");
    EXPECT_EQ(rb::ConvertToUTF8("plain", rb::Encoding::None), "plain");
}

TEST(Encoding, BadInputIsReplacedAndConversionEnds) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        rb::Encoding enc;
        std::string out;
    };
    // Each byte that cannot start a character becomes one U+FFFD. A lead byte with nothing after
    // it at the end also yields one replacement, and conversion goes on past bad bytes.
    const std::vector<Case> toUtf8 = {
        {"a\xFF" "b", rb::Encoding::MacChineseTrad, "a" + fffd + "b"},
        {"a\xA4", rb::Encoding::MacChineseTrad, "a" + fffd},  // lead byte cut off at the end
        {std::string(3, '\xFF'), rb::Encoding::MacChineseTrad, fffd + fffd + fffd},
    };
    for (const auto& c : toUtf8) EXPECT_EQ(rb::ConvertToUTF8(c.in, c.enc), c.out);
    // Every byte has a MacRoman character: a long random text converts fully.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // All 256 byte values must survive the trip to UTF-8 and back unchanged.
    EXPECT_EQ(rb::ConvertFromUTF8(rb::ConvertToUTF8(all, rb::Encoding::MacRoman), rb::Encoding::MacRoman), all);
    // Characters MacRoman lacks, and broken UTF-8, become '?'.
    EXPECT_EQ(rb::ConvertFromUTF8("a\xE2\x98\x83z", rb::Encoding::MacRoman), "a?z");  // snowman
    // A UTF-8 lead byte whose follow-on byte is missing becomes a single '?', and the next
    // character is kept.
    EXPECT_EQ(rb::ConvertFromUTF8("a\xC3z", rb::Encoding::MacRoman), "a?z");
    EXPECT_EQ(rb::ConvertFromUTF8("\xE4\xB8", rb::Encoding::MacChineseTrad), "?");
}

TEST(MemoryBlock, ByteOrderFollowsLittleEndian) {
    rb::MemoryBlock mb(8);
    EXPECT_EQ(mb.Size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(mb.Byte(i), 0);
    // By default the low byte goes first, so 0x01020304 is stored as 04 03 02 01.
    mb.UInt32Value(0, 0x01020304);
    EXPECT_EQ(mb.StringValue(0, 4), std::string("\x04\x03\x02\x01", 4));
    mb.UInt16Value(4, 0xA1B2);
    EXPECT_EQ(mb.Byte(4), 0xB2);
    // Switching the flag reinterprets the bytes already stored, so the same four bytes now read as
    // 0x04030201.
    mb.LittleEndian = false;
    EXPECT_EQ(mb.UInt32Value(0), 0x04030201u);
    mb.UInt32Value(0, 0x01020304);
    EXPECT_EQ(mb.StringValue(0, 4), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(mb.UInt16Value(4), 0xB2A1);
    mb.Int32Value(4, -2);
    EXPECT_EQ(mb.Int32Value(4), -2);
    // With the high byte first, −2 is stored as FF FF FF FE.
    EXPECT_EQ(mb.StringValue(4, 4), std::string("\xFF\xFF\xFF\xFE", 4));
}

TEST(MemoryBlock, OutOfRangeNeverTouchesMemoryBeyond) {
    rb::MemoryBlock mb(6);
    mb.StringValue(0, 6, "abcdef");
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    // Values that start inside but end outside, or start outside (also
    // where offset + size would wrap around).
    for (std::size_t off : {std::size_t(3), std::size_t(5), std::size_t(6), huge - 1, huge}) {
        EXPECT_EQ(mb.UInt32Value(off), 0u) << off;
        mb.UInt32Value(off, 0xFFFFFFFF);
        mb.Int32Value(off, -1);
    }
    for (std::size_t off : {std::size_t(5), std::size_t(6), huge - 1, huge}) {
        EXPECT_EQ(mb.UInt16Value(off), 0u) << off;
        mb.UInt16Value(off, 0xFFFF);
    }
    for (std::size_t off : {std::size_t(6), huge}) {
        EXPECT_EQ(mb.Byte(off), 0u) << off;
        mb.Byte(off, 0xFF);
    }
    EXPECT_EQ(mb.StringValue(0, 6), "abcdef");  // no write landed
    // Bytes 4 and 5 read little-endian give 'e' in the low byte and 'f' in the high byte.
    EXPECT_EQ(mb.UInt16Value(4), 'e' | ('f' << 8));  // the last full value is still readable
    // A string read is cut at the end of the block instead of failing.
    EXPECT_EQ(mb.StringValue(4, 100), "ef");
    EXPECT_EQ(mb.StringValue(huge, 2), "");
    mb.StringValue(4, 10, "XYZW");  // clipped to the block
    EXPECT_EQ(mb.StringValue(0, 6), "abcdXY");
    mb.StringValue(0, 3, "Q");  // a short text zero-fills its field
    EXPECT_EQ(mb.StringValue(0, 6), std::string("Q\0\0dXY", 6));
    // Shrinking to two bytes makes byte 2 out of range, so it reads as 0. Growing back to four
    // exposes zeroed bytes, not the old contents.
    mb.Size(2);
    EXPECT_EQ(mb.Byte(2), 0);
    mb.Size(4);
    EXPECT_EQ(mb.Byte(3), 0);  // grown bytes are zero
}

TEST(MD5, KnownDigests) {
    // MD5 returns 16 raw bytes. The lambda writes each byte as two lowercase hex digits, high
    // nibble first.
    auto hex = [](const std::string& s) {
        static const char* d = "0123456789abcdef";
        std::string o;
        for (unsigned char c : s) {
            o.push_back(d[c >> 4]);
            o.push_back(d[c & 15]);
        }
        return o;
    };
    EXPECT_EQ(hex(rb::MD5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(rb::MD5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    // The digest length stays 16 bytes whatever the input size, embedded zero bytes included.
    EXPECT_EQ(rb::MD5(std::string(1000, '\0')).size(), 16u);
}

TEST(Random, InRangeIncludesBothEnds) {
    rb::Random r;
    std::set<int> seen;
    // With four equally likely values, 500 draws make it very unlikely that any value never
    // appears, so a missing end shows as a set smaller than four.
    for (int i = 0; i < 500; ++i) {
        int v = r.InRange(3, 6);
        ASSERT_GE(v, 3);
        ASSERT_LE(v, 6);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 4u);
    // Equal bounds leave only one possible value.
    EXPECT_EQ(r.InRange(7, 7), 7);
}

} // namespace
