// The records between the share writer's pool and its helpers, the names it
// gives files on the share, and a pool whose helper is missing.
#include "sharewriter/share_names.h"
#include "sharewriter/share_writer.h"
#include "sharewriter/wire.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace sw = backup::sharewire;

namespace {

// Builds one Job record whose fields sit at the edges of their ranges, so a field written with too
// few bytes or the wrong sign shows up on the way back. The malformed-stream test also counts byte
// offsets back from the end of its encoding, using the lengths of its temp and avoid strings.
sw::Record jobRecord() {
    sw::Record r;
    r.type = sw::Type::Job;
    // Every byte of this id differs from the others, so bytes read in the wrong order give a
    // different value.
    r.id = 0x0102030405060708ull;
    r.source = "/home/u/Documents/a b.txt";
    r.dest = "Backup/Documents/a b.txt";
    // 2^40 + 3 does not fit in 32 bits, so a size cut to 32 bits would come back as 3.
    r.size = (uint64_t(1) << 40) + 3;
    // A negative seconds value checks that the time is carried signed.
    r.mtimeSec = -5;  // before 1970
    r.mtimeNsec = 999999999;
    r.ctimeSec = 1700000000;
    r.ctimeNsec = 1;
    r.dev = 0x0803;
    // The top bit is set (2^63 + 5), so the value would go negative if it were read through a
    // signed type.
    r.ino = (uint64_t(1) << 63) + 5;
    r.part = sw::Part::Range;
    r.offset = 64 << 20;
    r.length = 32 << 20;
    r.temp = ".a b.txt.pellora-0123abcd";
    r.flags = sw::kReportFileId;
    r.avoid = "12,18446744073709551615";
    return r;
}

// Encodes into a fresh string and flags a failed Encode as a test failure without stopping, so
// callers always get a string back.
std::string encoded(const sw::Record& r) {
    std::string out;
    EXPECT_TRUE(sw::Encode(r, out));
    return out;
}

// A new Reader for each call: the status is that of the first Next only, so whatever follows the
// first record is neither read nor checked.
sw::Reader::Status readOne(const std::string& bytes, sw::Record& out) {
    sw::Reader rd;
    rd.Feed(bytes.data(), bytes.size());
    return rd.Next(out);
}

}  // namespace

// Sends one record of each kind through Encode and one Reader and compares the fields, including
// values past 32 bits, negative ones and all-ones ones.
TEST(ShareWire, EveryRecordComesBackAsItWasSent) {
    std::vector<sw::Record> records;
    sw::Record hello;
    hello.type = sw::Type::Hello;
    hello.server = "10.0.0.2";
    hello.port = 4450;
    hello.share = "NAS_Public";
    hello.workgroup = "WORKGROUP";
    hello.user = "";
    // The password holds non-ASCII bytes and a space, so strings must be carried as bytes and not
    // stop at a space.
    hello.password = "p\xc3\xa4ss word";
    hello.version = 0xFFFFFFFEu;
    hello.timeoutMs = 120000;
    records.push_back(hello);
    records.push_back(jobRecord());
    sw::Record tidy;
    tidy.type = sw::Type::Tidy;
    tidy.id = 7;
    tidy.dest = "";
    records.push_back(tidy);
    sw::Record res;
    res.type = sw::Type::Result;
    res.id = 9;
    res.outcome = sw::Outcome::Stalled;
    // A negative error and an all-ones byte count check that error is signed and bytes is a full
    // 64-bit value.
    res.error = -110;
    res.bytes = ~uint64_t(0);
    res.fileId = (uint64_t(1) << 63) + 9;
    res.name = "CSHOFG~F";
    records.push_back(res);
    sw::Record prog;
    prog.type = sw::Type::Progress;
    prog.id = 3;
    prog.bytes = 16 << 20;
    records.push_back(prog);
    sw::Record launch;
    launch.type = sw::Type::Launch;
    launch.version = 0xFFFFFFFDu;
    launch.id = (uint64_t(1) << 40) + 3;
    records.push_back(launch);
    sw::Record launched;
    launched.type = sw::Type::Launched;
    launched.id = (uint64_t(1) << 40) + 3;
    launched.error = -11;
    // A pid with its high bit set checks that the pid comes back unchanged as an unsigned 32-bit
    // value.
    launched.pid = 0xFFFFFFF0u;
    records.push_back(launched);

    // All in one stream, fed a byte at a time: records come out whole, in order.
    std::string stream;
    // Concatenates all encodings into one stream with nothing between records, so the Reader has
    // to find each record's end from its own header.
    for (const auto& r : records) stream += encoded(r);
    sw::Reader rd;
    std::vector<sw::Record> got;
    // Feeding one byte at a time makes the Reader keep partial records across Feed calls. After
    // each byte, the inner loop drains every record that is now complete, and Bad at any point
    // fails the test at once.
    for (char c : stream) {
        rd.Feed(&c, 1);
        sw::Record r;
        sw::Reader::Status s;
        while ((s = rd.Next(r)) == sw::Reader::Status::Got) got.push_back(r);
        ASSERT_NE(s, sw::Reader::Status::Bad);
    }
    // An equal count shows that no record was split, merged or dropped.
    ASSERT_EQ(got.size(), records.size());
    EXPECT_EQ(got[0].password, hello.password);
    EXPECT_EQ(got[0].port, 4450u);
    EXPECT_EQ(got[0].server, "10.0.0.2");
    EXPECT_EQ(got[0].version, 0xFFFFFFFEu);
    EXPECT_EQ(got[0].timeoutMs, 120000u);
    const sw::Record& j = got[1];
    const sw::Record e = jobRecord();
    EXPECT_EQ(j.id, e.id);
    EXPECT_EQ(j.source, e.source);
    EXPECT_EQ(j.dest, e.dest);
    EXPECT_EQ(j.size, e.size);
    EXPECT_EQ(j.mtimeSec, -5);
    EXPECT_EQ(j.mtimeNsec, 999999999u);
    EXPECT_EQ(j.ctimeSec, e.ctimeSec);
    EXPECT_EQ(j.ctimeNsec, 1u);
    EXPECT_EQ(j.dev, e.dev);
    EXPECT_EQ(j.ino, e.ino);
    EXPECT_EQ(j.part, sw::Part::Range);
    EXPECT_EQ(j.offset, e.offset);
    EXPECT_EQ(j.length, e.length);
    EXPECT_EQ(j.temp, e.temp);
    EXPECT_EQ(j.flags, sw::kReportFileId);
    EXPECT_EQ(j.avoid, e.avoid);
    EXPECT_EQ(got[3].fileId, (uint64_t(1) << 63) + 9);
    EXPECT_EQ(got[3].name, "CSHOFG~F");
    EXPECT_EQ(got[2].type, sw::Type::Tidy);
    EXPECT_EQ(got[3].outcome, sw::Outcome::Stalled);
    EXPECT_EQ(got[3].error, -110);
    EXPECT_EQ(got[3].bytes, ~uint64_t(0));
    EXPECT_EQ(got[4].bytes, uint64_t(16) << 20);
    EXPECT_EQ(got[5].type, sw::Type::Launch);
    EXPECT_EQ(got[5].version, 0xFFFFFFFDu);
    EXPECT_EQ(got[5].id, (uint64_t(1) << 40) + 3);
    EXPECT_EQ(got[6].type, sw::Type::Launched);
    EXPECT_EQ(got[6].id, (uint64_t(1) << 40) + 3);
    EXPECT_EQ(got[6].error, -11);
    EXPECT_EQ(got[6].pid, 0xFFFFFFF0u);
    // Nothing stays buffered once the last record is read, so the stream held no extra bytes.
    EXPECT_EQ(rd.Buffered(), 0u);
}

// The header is one type byte followed by a four-byte payload length, lowest byte first, as
// withLength and the offsets 5 + 8 below assume. Each case must give Bad, and Bad must stay even
// after a good record follows.
TEST(ShareWire, MalformedStreamsAreBadAndStayBad) {
    const std::string good = encoded(jobRecord());
    auto withLength = [](std::string s, uint32_t len) {
        for (int i = 0; i < 4; ++i) s[1 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string nulInside = good;
    // Offset 5 + 8 + 4 skips the header, the 8-byte id and the source's 4-byte length.
    nulInside[5 + 8 + 4] = '\0';  // first byte of the source path
    std::string stringPastEnd = good;
    stringPastEnd[5 + 8] = '\x7f';  // source length past the record
    std::string badOutcome = encoded([] {
        sw::Record r;
        r.type = sw::Type::Result;
        return r;
    }());
    // In a Result, the byte right after the id is the outcome. 6 lies outside the values the
    // Reader accepts.
    badOutcome[5 + 8] = 6;
    std::string badPart = good;
    // Counted from the end: the avoid string (4-byte length and bytes), a 4-byte field, the temp
    // string (4-byte length and bytes), two 8-byte values (offset and length), then the one part
    // byte.
    const std::size_t partAt = good.size() - 4 - jobRecord().avoid.size() - 4 - 4 - jobRecord().temp.size() - 16 - 1;
    // The encoded part byte for Part::Range must be 1. This checks the offset arithmetic, so a
    // change in the layout fails here instead of quietly breaking some other byte.
    ASSERT_EQ(badPart[partAt], 1);
    badPart[partAt] = 4;
    // The first two cases are a bare header whose length is over the bound. In "a byte left over",
    // the length counts one extra byte after the last field. In "record shorter", the last byte is
    // dropped and the length agrees, so the header is consistent but the fields run out.
    const std::vector<Case> cases = {
        {"record longer than the bound", withLength(std::string(5, '\x02'), sw::kMaxRecord + 1)},
        {"length at 4 GiB", withLength(std::string(5, '\x02'), 0xFFFFFFFFu)},
        {"unknown type", std::string("\x63\0\0\0\0", 5)},
        {"a byte left over", withLength(good + "x", static_cast<uint32_t>(good.size() - 5 + 1))},
        {"record shorter than its fields", withLength(good.substr(0, good.size() - 1), static_cast<uint32_t>(good.size() - 6))},
        {"NUL in a path", nulInside},
        {"string past its record", stringPastEnd},
        {"outcome out of range", badOutcome},
        {"part out of range", badPart},
    };
    // A fresh Reader for each case, so one case's Bad state cannot carry into the next.
    for (const auto& c : cases) {
        sw::Reader rd;
        rd.Feed(c.bytes.data(), c.bytes.size());
        sw::Record r;
        EXPECT_EQ(rd.Next(r), sw::Reader::Status::Bad) << c.what;
        // Whatever follows, the stream stays bad.
        rd.Feed(good.data(), good.size());
        EXPECT_EQ(rd.Next(r), sw::Reader::Status::Bad) << c.what;
    }
    // A cut record only waits for the rest.
    sw::Record r;
    // A record cut short is not an error: the Reader answers Need and waits. Three bytes do not
    // even complete the header.
    EXPECT_EQ(readOne(good.substr(0, good.size() - 1), r), sw::Reader::Status::Need);
    EXPECT_EQ(readOne(good.substr(0, 3), r), sw::Reader::Status::Need);
}

// The calls on folders and their answers: a Result with what stands at a
// path, a listing in Entries records.
TEST(ShareWire, FolderCallsAndListingsComeBackAsSent) {
    std::string stream;
    for (sw::Type t : {sw::Type::MakeFolder, sw::Type::Stat, sw::Type::List}) {
        sw::Record c;
        c.type = t;
        // Adding the type's value to 40 gives each call its own id, which the check on got[2]
        // below relies on.
        c.id = 40 + static_cast<int>(t);
        c.dest = t == sw::Type::Stat ? "" : "Backup/\xc3\xa4 b";
        stream += encoded(c);
    }
    sw::Record st;
    st.type = sw::Type::Result;
    st.id = 47;
    st.exists = true;
    st.folder = false;
    // A size past 32 bits and a negative mtime, as in the Job record, but here carried by a
    // Result.
    st.size = (uint64_t(1) << 40) + 1;
    st.mtimeSec = -2;
    st.mtimeNsec = 123456789;
    stream += encoded(st);
    sw::Record made;
    made.type = sw::Type::Result;
    made.id = 49;
    // The chained assignment sets all three flags, so this Result carries all of them while st
    // carries only exists.
    made.exists = made.folder = made.made = true;
    stream += encoded(made);
    sw::Record list;
    list.type = sw::Type::Entries;
    list.id = 48;
    // The last entry has a negative mtime and an all-ones fileId, the edges of those fields.
    list.entries = {{"a.txt", false, 12, 1700000000, 5, 77},
                    {"Sub folder", true, 0, 0, 0, 78},
                    {".hidden", false, 0, -1, 999999999, UINT64_MAX}};
    stream += encoded(list);
    sw::Reader rd;
    rd.Feed(stream.data(), stream.size());
    // Six records in the order they were encoded: three calls, two Results, one Entries.
    std::vector<sw::Record> got(6);
    for (auto& g : got) ASSERT_EQ(rd.Next(g), sw::Reader::Status::Got);
    EXPECT_EQ(got[0].type, sw::Type::MakeFolder);
    EXPECT_EQ(got[0].dest, "Backup/\xc3\xa4 b");
    EXPECT_EQ(got[1].type, sw::Type::Stat);
    EXPECT_EQ(got[1].dest, "");
    EXPECT_EQ(got[2].type, sw::Type::List);
    EXPECT_EQ(got[2].id, 40u + static_cast<int>(sw::Type::List));
    EXPECT_TRUE(got[3].exists);
    EXPECT_FALSE(got[3].folder);
    EXPECT_EQ(got[3].size, st.size);
    EXPECT_EQ(got[3].mtimeSec, -2);
    EXPECT_EQ(got[3].mtimeNsec, 123456789u);
    EXPECT_FALSE(got[3].made);
    EXPECT_TRUE(got[4].exists && got[4].folder && got[4].made);
    ASSERT_EQ(got[5].entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[5].entries[i].name, list.entries[i].name);
        EXPECT_EQ(got[5].entries[i].folder, list.entries[i].folder);
        EXPECT_EQ(got[5].entries[i].size, list.entries[i].size);
        EXPECT_EQ(got[5].entries[i].mtimeSec, list.entries[i].mtimeSec);
        EXPECT_EQ(got[5].entries[i].mtimeNsec, list.entries[i].mtimeNsec);
        EXPECT_EQ(got[5].entries[i].fileId, list.entries[i].fileId);
    }

    // A listing never names what is no entry of the folder, and holds no
    // more entries than its record can.
    auto entriesWith = [](const std::string& name, uint8_t folder = 0) {
        // Makes an Entries record with one entry named "x", so the name and folder byte can be
        // spliced in afterwards.
        sw::Record r;
        r.type = sw::Type::Entries;
        r.entries = {{"x", false, 0, 0, 0}};
        std::string b = encoded(r);
        // Replace the one name "x" and its flag by hand.
        const std::size_t at = sw::kHeader + sw::kEntriesHead;
        std::string nameField(4, '\0');
        // Only the low length byte is set, which is enough for the short names used here.
        nameField[0] = static_cast<char>(name.size());
        // Replaces the old 4-byte length, the one-byte name and the folder byte (4 + 1 + 1 bytes)
        // with the new length, name and folder byte. The rest of the entry is kept as it was.
        b = b.substr(0, at) + nameField + name + std::string(1, static_cast<char>(folder)) + b.substr(at + 4 + 1 + 1);
        // Rewrites the header length to the new payload size, so only the name or the flag can
        // make the Reader refuse the record.
        for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<char>(((b.size() - sw::kHeader) >> (8 * i)) & 0xFF);
        return b;
    };
    sw::Record r;
    // Control case: with a proper name the spliced record reads back fine, so every Bad below
    // comes from the changed field.
    ASSERT_EQ(readOne(entriesWith("y"), r), sw::Reader::Status::Got);
    EXPECT_EQ(r.entries.at(0).name, "y");
    std::string countPastEnd = entriesWith("y");
    // The byte after the 8-byte id is taken as the entry count. Setting it to 2 when there is only
    // one entry makes the count promise more than the record holds.
    countPastEnd[sw::kHeader + 8] = 2;
    std::string resultFlags = encoded(st);
    // Skips the id (8), a one-byte field, a four-byte field and an eight-byte field to reach the
    // byte the test treats as the Result's flags. 8 is a value the Reader must refuse.
    resultFlags[sw::kHeader + 8 + 1 + 4 + 8] = 8;
    for (const auto& [what, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"empty name", entriesWith("")},
             {"dot", entriesWith(".")},
             {"dot dot", entriesWith("..")},
             {"slash in a name", entriesWith("a/b")},
             {"folder flag out of range", entriesWith("y", 2)},
             {"more entries than the record holds", countPastEnd},
             {"result flags out of range", resultFlags},
         })
        EXPECT_EQ(readOne(bytes, r), sw::Reader::Status::Bad) << what;
    std::string out;
    // Encode applies the Reader's name rule too: an entry named ".." makes it refuse the record.
    list.entries.push_back({"..", false, 0, 0, 0});
    EXPECT_FALSE(sw::Encode(list, out));
    // The number of entries is one more than the bound divided by one entry's encoded size, so the
    // entries alone are larger than kMaxRecord.
    list.entries.assign(sw::kMaxRecord / sw::EncodedSize(sw::Entry{"0123456789"}) + 1, sw::Entry{"0123456789"});
    EXPECT_FALSE(sw::Encode(list, out)) << "a record past the bound";
    // Both failed Encodes left out as it was, and it was still empty from its declaration.
    EXPECT_TRUE(out.empty());
}

// The swap's records: a job's old file aside (a path, or "" once it is not)
// and the call that settles it.
TEST(ShareWire, AsideAndRestoreComeBackAsSent) {
    std::string stream;
    // Two Aside records: one with a path, and one with the empty path that says the old file is no
    // longer set aside.
    for (const std::string path : {"Backup/.a b.txt.pellora-old-x", ""}) {
        sw::Record a;
        a.type = sw::Type::Aside;
        a.id = 7;
        a.temp = path;
        stream += encoded(a);
    }
    sw::Record r;
    r.type = sw::Type::Restore;
    r.id = 8;
    r.dest = "Backup/.pellora-old-x/a long name.txt";
    stream += encoded(r);
    sw::Reader rd;
    rd.Feed(stream.data(), stream.size());
    std::vector<sw::Record> got(3);
    for (auto& g : got) ASSERT_EQ(rd.Next(g), sw::Reader::Status::Got);
    EXPECT_EQ(got[0].type, sw::Type::Aside);
    EXPECT_EQ(got[0].id, 7u);
    EXPECT_EQ(got[0].temp, "Backup/.a b.txt.pellora-old-x");
    EXPECT_EQ(got[1].temp, "");
    EXPECT_EQ(got[2].type, sw::Type::Restore);
    EXPECT_EQ(got[2].id, 8u);
    EXPECT_EQ(got[2].dest, r.dest);
    sw::Record none;
    // The stream ends right after the third record, so another Next waits with Need.
    EXPECT_EQ(rd.Next(none), sw::Reader::Status::Need);
}

TEST(ShareWire, EncodeRefusesWhatTheOtherSideWouldRefuse) {
    sw::Record r = jobRecord();
    // out starts non-empty so the test can check that a refused Encode leaves the caller's string
    // untouched.
    std::string out = "kept";
    r.source = std::string("a\0b", 3);
    EXPECT_FALSE(sw::Encode(r, out));
    r.source = std::string(sw::kMaxString + 1, 'a');
    EXPECT_FALSE(sw::Encode(r, out));
    EXPECT_EQ(out, "kept");
    // Exactly kMaxString bytes is accepted, so the limit includes that length and one more byte is
    // refused.
    r.source = std::string(sw::kMaxString, 'a');
    EXPECT_TRUE(sw::Encode(r, out));
}

// The share's mount (the default mount command) was given each name and
// the server's folder listed: ShareName gives what the server stored.
TEST(ShareNames, EveryNameMapsAsTheMountStoresIt) {
    // As the table shows, a control byte c becomes U+2400 + c (0x09 becomes U+2409), and U+2421
    // becomes DEL. A byte that is not UTF-8 becomes U+201B followed by two uppercase hex digits. A
    // look-alike character that is already in a name gets a U+201B in front of it.
    const std::pair<std::string, std::string> cases[] = {
        {"a:b", "a\uff1ab"},           {"a*b", "a\uff0ab"},
        {"a?b", "a\uff1fb"},           {"a\"b", "a\uff02b"},
        {"a<b", "a\uff1cb"},           {"a>b", "a\uff1eb"},
        {"a|b", "a\uff5cb"},           {"a\\b", "a\uff3cb"},
        {"a:b.", "a\uff1ab\uff0e"},    {"report.txt:evil", "report.txt\uff1aevil"},
        // control characters; DEL is stored as it is
        {"c\x01" "d", "c\u2401d"},     {"c\x1f" "d", "c\u241fd"},
        {"a\tb\nc", "a\u2409b\u240ac"}, {"end\r", "end\u240d"},
        {"c\x7f" "d", "c\x7f" "d"},    {"c\u2421d", "c\x7f" "d"},
        // one trailing space or period; leading ones stay
        {"tsp ", "tsp\u2420"},         {"tdot.", "tdot\uff0e"},
        {"tdd..", "tdd.\uff0e"},       {"dot. ", "dot.\u2420"},
        {"sp .", "sp \uff0e"},         {" lead", " lead"},
        {".lead", ".lead"},            {"~tilde", "~tilde"},
        // bytes that are not UTF-8, each as U+201B and two hex digits
        {"lat\xe9n.txt", "lat\u201b" "E9n.txt"},
        {"x\xff\xfe", "x\u201b" "FF\u201b" "FE"},
        {"a\xe6\x97", "a\u201b" "E6\u201b" "97"},                          // a character cut short
        {"a\xed\xa0\x80" "b", "a\u201b" "ED\u201b" "A0\u201b" "80b"},      // a surrogate
        {"a\xc0\xaf" "b", "a\u201b" "C0\u201b" "AFb"},                     // an overlong form
        {"q\xf4\x90\x80\x80", "q\u201b" "F4\u201b" "90\u201b" "80\u201b" "80"},  // past U+10FFFF
        {"repl\ufffdx", "repl\ufffdx"},
        // look-alike characters already in a name are quoted
        {"look\uff1ax", "look\u201b\uff1ax"}, {"a\uff0a", "a\u201b\uff0a"},
        {"fwdot\uff0e", "fwdot\u201b\uff0e"}, {"ws\u2420", "ws\u201b\u2420"},
        {"quote\u201bx", "quote\u201b\u201bx"}, {"\u201b", "\u201b\u201b"},
        {"x\u201b", "x\u201b\u201b"},         {"r.\u201b", "r.\u201b\u201b"},
        {"\u201b\u2401z", "\u201b\u2401z"},   {"\u201b\uff0e", "\u201b\uff0e"},
        // the mount reads these symbols as what they stand for, and writes
        // them back as the same symbols
        {"sym\u2400x", "sym\u2400x"},         {"sym\u2401x", "sym\u2401x"},
        {"a\uff0f" "b", "a\uff0f" "b"},       {"x\u201b\u201by", "x\u201b\u201by"},
        {"\uff0e", "\uff0e"},                 {"\uff0e\uff0e", "\uff0e\uff0e"},
        // left alone
        {"Readme.TXT", "Readme.TXT"},         {"a#b%c", "a#b%c"},
        {"a'b`c$d", "a'b`c$d"},               {"a[b];c", "a[b];c"},
        {"e\u0301", "e\u0301"},
    };
    // Each mapped name must also pass ValidSharePath, so ShareName never makes a name the share
    // would refuse.
    for (const auto& [local, share] : cases) {
        EXPECT_EQ(sw::ShareName(local), share) << local;
        EXPECT_TRUE(sw::ValidSharePath(sw::ShareName(local))) << local;
    }
    std::string longName;
    // 85 characters of 3 bytes each make 255 bytes, and the mapping leaves that name at full
    // length without growing it.
    for (int i = 0; i < 85; ++i) longName += "\u65e5";  // 255 bytes
    EXPECT_EQ(sw::ShareName(longName), longName);
    // SharePath maps each component on its own and keeps the slashes, so "tdot." becomes tdot with
    // U+FF0E and "x?" becomes x with U+FF1F.
    EXPECT_EQ(sw::SharePath("Backup/a:b/tdot./x?"), "Backup/a\uff1ab/tdot\uff0e/x\uff1f");
}

TEST(ShareNames, TemporaryAndAsideNamesAreKnownAgain) {
    const std::string tmp = sw::TemporaryName("report.pdf", 12345);
    // rfind with position 0 matches only at the start, so this checks the prefix: a leading
    // period, the name, then ".pellora-".
    EXPECT_EQ(tmp.rfind(".report.pdf.pellora-", 0), 0u);
    EXPECT_TRUE(sw::IsTemporaryFileName(tmp));
    EXPECT_TRUE(sw::IsTemporaryNameOf(tmp, "report.pdf"));
    // IsTemporaryNameOf needs the whole base name; a prefix of it does not match.
    EXPECT_FALSE(sw::IsTemporaryNameOf(tmp, "report.pd"));
    EXPECT_FALSE(sw::AsideTarget(tmp));
    const std::string aside = sw::AsideName("report.pdf", 999);
    ASSERT_FALSE(aside.empty());
    EXPECT_FALSE(sw::IsTemporaryFileName(aside));
    EXPECT_EQ(sw::AsideTarget(aside), std::optional<std::string>("report.pdf"));
    // A name too long to keep whole in an aside name has an aside folder.
    EXPECT_TRUE(sw::AsideName(std::string(sw::kMaxAsideBase + 1, 'n'), 1).empty());
    // At exactly kMaxAsideBase, the aside name stays within 255 bytes and still gives its target
    // back.
    EXPECT_LE(sw::AsideName(std::string(sw::kMaxAsideBase, 'n'), 1).size(), 255u);
    EXPECT_EQ(sw::AsideTarget(sw::AsideName(std::string(sw::kMaxAsideBase, 'n'), 1)),
              std::optional<std::string>(std::string(sw::kMaxAsideBase, 'n')));
    const std::string folder = sw::AsideFolderName(77);
    EXPECT_TRUE(sw::IsAsideFolderName(folder));
    EXPECT_FALSE(sw::IsTemporaryFileName(folder));
    EXPECT_FALSE(sw::AsideTarget(folder));

    // Every kind's suffix carries a check of its own: names typed by a
    // person, made by another program or by an earlier form, or one kind's
    // suffix under another kind's mark, are not the program's.
    const std::string probe = sw::ProbeFolderName(78);
    // The last 12 characters of each kind's name are taken as its suffix. The cases move these
    // suffixes under the other kinds' marks.
    const std::string tSuffix = tmp.substr(tmp.size() - 12), oSuffix = aside.substr(aside.size() - 12),
                      fSuffix = folder.substr(folder.size() - 12), pSuffix = probe.substr(probe.size() - 12);
    struct Case {
        std::string name;
        bool temporary;
        const char* asideOf;  // nullptr: not an aside name
        bool folder;
        bool probe = false;  // a helper's probe folder
    };
    const std::string reserved = sw::ReservedTemporaryName(79);
    const std::string nSuffix = reserved.substr(reserved.size() - 12);
    // One case changes the suffix's last character. Others drop the leading period, put a reserved
    // base in front, or use a suffix that is too short, too long or in capitals. A name counts
    // only when its mark and its own kind's suffix go together.
    const Case cases[] = {
        {reserved, true, nullptr, false},
        {"NUL.pellora-" + tSuffix, false, nullptr, false},
        {"CON.pellora-" + nSuffix, false, nullptr, false},
        {".NUL.pellora-" + nSuffix, false, nullptr, false},
        {probe, false, nullptr, false, true},
        {".pellora-probe-" + fSuffix, false, nullptr, false, false},
        {".pellora-old-" + pSuffix, false, nullptr, false, false},
        {"pellora-probe-" + pSuffix, false, nullptr, false, false},
        {".a.pellora-" + tSuffix, true, nullptr, false},
        {".a.pellora-old-" + oSuffix, false, "a", false},
        {".pellora-old-" + fSuffix, false, nullptr, true},
        {".a.pellora-old-" + tSuffix, false, nullptr, false},
        {".a.pellora-" + oSuffix, false, nullptr, false},
        {".pellora-old-" + oSuffix, false, nullptr, false},
        {".notes.txt.pellora-2024jan1", false, nullptr, false},
        {".plan.pellora-old-draft001", false, nullptr, false},
        {".a.pellora-abcdefgh", false, nullptr, false},
        {".a.pellora-abcdefghijkl", false, nullptr, false},
        {".a.pellora-" + tSuffix.substr(0, 11) + (tSuffix[11] == 'a' ? "b" : "a"), false, nullptr, false},
        {".a.pellora-old-ABCDEFGHIJKL", false, nullptr, false},
        {"a.pellora-" + tSuffix, false, nullptr, false},
        {"..pellora-old-" + oSuffix, false, nullptr, false},
        {"...pellora-old-" + oSuffix, false, nullptr, false},
        {"report.pdf", false, nullptr, false},
    };
    // Every name is checked against all four predicates, so a name may match at most the kind its
    // case gives.
    for (const auto& c : cases) {
        EXPECT_EQ(sw::IsTemporaryFileName(c.name), c.temporary) << c.name;
        EXPECT_EQ(sw::IsAsideFolderName(c.name), c.folder) << c.name;
        EXPECT_EQ(sw::IsProbeFolderName(c.name), c.probe) << c.name;
        const auto t = sw::AsideTarget(c.name);
        EXPECT_EQ(t.has_value(), c.asideOf != nullptr) << c.name;
        if (t && c.asideOf) {
            EXPECT_EQ(*t, c.asideOf) << c.name;
        }
    }
}

// A temporary name keeps at most 200 bytes of the name, cut where a
// character begins, so that it is a valid name wherever the name is.
TEST(ShareNames, TemporaryNamesCutLongNamesAtACharacter) {
    // 85 three-byte characters make 255 bytes.
    std::string sun;
    for (int i = 0; i < 85; ++i) sun += "\u65e5";  // 255 bytes, 3 a character
    const std::string tmp = sw::TemporaryName(sun, 5);
    EXPECT_TRUE(sw::ValidSharePath(tmp)) << "cut inside a character";
    // Two hundred bytes would end inside a character (200 is not a multiple of 3), so the cut
    // falls back to 198 bytes, 66 whole characters. The period in front puts ".pellora-" at offset
    // 199.
    EXPECT_EQ(tmp.substr(1, 198), sun.substr(0, 198));
    EXPECT_EQ(tmp.substr(199, 9), ".pellora-");
    EXPECT_TRUE(sw::IsTemporaryNameOf(tmp, sun));
    EXPECT_LE(tmp.size(), 255u);
    // é takes 2 bytes and the emoji 4, so a bound of 3 splits one of them and gets cut back. A
    // byte that is not UTF-8 counts as a one-byte character, and a bound past the end keeps the
    // whole string.
    const std::pair<std::string, std::size_t> cuts[] = {
        {"ab\u00e9", 3}, {"ab\u00e9", 4}, {"\U0001F600x", 3}, {"\U0001F600x", 4}, {"a\xe9\xff", 2}, {"abc", 9},
    };
    const std::string want[] = {"ab", "ab\u00e9", "", "\U0001F600", "a\xe9", "abc"};
    for (std::size_t i = 0; i < std::size(cuts); ++i)
        EXPECT_EQ(sw::CutAtCharacter(cuts[i].first, cuts[i].second), want[i]) << i;
}

TEST(ShareNames, OnlyPathsInsideTheShareAreValid) {
    // Empty paths, absolute paths, "." and ".." components, doubled or trailing slashes,
    // backslashes and newlines are refused. So are characters the share refuses, bytes that are
    // not UTF-8, and a component ending in a period or space.
    const std::pair<const char*, bool> cases[] = {
        {"a.txt", true},      {"Backup/x/y z.txt", true}, {"", false},        {"/etc/passwd", false},
        {"a/../../b", false}, {"..", false},              {"a/./b", false},   {"a//b", false},
        {"a/", false},        {"a\\b", false},            {"a\nb", false},    {"caf\xc3\xa9", true},
        // what the share refuses or stores apart: ShareName never makes these
        {"a:b", false},       {"x/a*b", false},           {"a?b", false},     {"a\"b", false},
        {"a<b", false},       {"a>b", false},             {"a|b", false},     {"lat\xe9n", false},
        {"trail.", false},    {"trail /x", false},        {"a\uff1ab", true},
    };
    for (const auto& [path, ok] : cases) EXPECT_EQ(sw::ValidSharePath(path), ok) << path;
    // Space, %, ?, #, @, : and ; are escaped with uppercase hex, while / ~ - _ . and letters stay
    // as they are.
    EXPECT_EQ(sw::UrlEncodePath("a b/%x?#@:;c~-_.d"), "a%20b/%25x%3F%23%40%3A%3Bc~-_.d");
}

TEST(ShareWriterPool, MissingHelperIsUnavailable) {
    backup::ShareWriterPool::Options o;
    o.helperPath = "/nonexistent/pellora-smbwriter";
    // Available gives false for a path that does not exist, before any pool is made.
    EXPECT_FALSE(backup::ShareWriterPool::Available(o.helperPath));
    backup::ShareWriterPool pool(backup::ShareLogin{"10.0.0.2", 0, "NAS_Public", "", "", ""}, o);
    EXPECT_EQ(pool.Open(), ENOENT);
    backup::ShareWriteResult got;
    int calls = 0;
    backup::ShareWriteJob job;
    job.source = "/etc/hostname";
    job.dest = "x";
    job.done = [&](const backup::ShareWriteResult& r) {
        got = r;
        ++calls;
    };
    // The done callback has already run once when Submit returns, with Unavailable, and no helper
    // was started.
    pool.Submit(std::move(job));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got.outcome, backup::ShareWriteOutcome::Unavailable);
    EXPECT_TRUE(pool.HelperPids().empty());
}

// A helper that cannot start, or ends before it connects: Open answers with
// an error (the caller goes through the mount) instead of waiting.
TEST(ShareWriterPool, HelperThatNeverConnectsFailsOpen) {
    // /bin/false ends at once without connecting and gives EIO. "/" is a folder, so running it
    // fails with EACCES.
    const std::pair<const char*, int> cases[] = {{"/bin/false", EIO}, {"/", EACCES}};
    for (const auto& [helper, err] : cases) {
        backup::ShareWriterPool::Options o;
        o.helperPath = helper;
        backup::ShareWriterPool pool(backup::ShareLogin{"10.0.0.2", 0, "NAS_Public", "", "", ""}, o);
        EXPECT_EQ(pool.Open(), err) << helper;
        EXPECT_TRUE(pool.HelperPids().empty()) << helper;
    }
}

// Only an 8.3 name holding '~' and a letter or digit after it may be another
// file's alias on the server;
// names Windows reserves are told by the part before the first period.
TEST(ShareNames, ShortNamesAndReservedNamesAreToldByTheirForm) {
    struct Case {
        const char* name;
        bool shortName;
        bool reserved;
    };
    // Per the table: a base of more than eight characters, a space, a trailing period, non-ASCII
    // letters or a four-character extension rule out a short name. COM0, COM10 and CONSOLE are not
    // reserved, and case does not matter for reserved names.
    const Case cases[] = {
        {"CSHOFG~F", true, false},     {"RB08L2~B.TXT", true, false}, {"rb08l2~b.txt", true, false},
        {"REPORT~1.TXT", true, false}, {"~WRL0001.tmp", true, false}, {"A~1", true, false},
        {"notes.txt~", false, false},  {"~$report.docx", false, false}, {"REPORT~12.TXT", false, false},
        {"A~B.C.D", false, false},     {"A B~1.TXT", false, false},   {"AB~1.", false, false},
        {"\u00c9T~1.TXT", false, false}, {"REPORT.TXT", false, false}, {"CON", false, true},
        {"con", false, true},          {"aux.txt", false, true},      {"PRN.TXT", false, true},
        {"com3", false, true},         {"Com3.log", false, true},     {"LPT9", false, true},
        {"nul.tar.gz", false, true},   {"COM0", false, false},        {"CONSOLE", false, false},
        {"COM10", false, false},       {"xcon", false, false},
        // A '~' a server's name never ends its base with: such names are the user's own.
        {"~", false, false},           {"~~", false, false},          {"tilde~", false, false},
        {"AB~.TXT", false, false},     {"a~~.c", false, false},       {"a~b~c.txt", true, false},
        // An extension of four characters is no 8.3 name's.
        {"PHOTO~1.JPEG", false, false}, {"PHOTO~1.JPG", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sw::MayBeShortName(c.name), c.shortName) << c.name;
        EXPECT_EQ(sw::IsReservedName(c.name), c.reserved) << c.name;
    }
}

// Of the 8.3 names, only those that fill the base (as the server's own do)
// may be an alias of another name of their folder; and a server makes 8.3
// names of its own for the names that are none (or that Windows reserves).
TEST(ShareNames, TheServersOwn83NamesAreToldFromAUsers) {
    struct Case {
        const char* name;
        bool made;   // MayBeMadeShortName
        bool needs;  // NeedsShortName
    };
    // Only bases of eight characters (such as PROGRA~1) count as made by the server.
    // NeedsShortName holds for names that are not 8.3 in form: too long, with a space, '+' or a
    // second period, a non-ASCII letter or an empty base. It also holds for reserved names.
    const Case cases[] = {
        {"CSHOFG~F", true, false},      {"RB08L2~B.TXT", true, false}, {"REPORT~2.DOC", true, false},
        {"PROGRA~1", true, false},      {"draft~1.txt", false, false}, {"X~1.TXT", false, false},
        {"~1", false, false},           {"A~B", false, false},         {"PHOTO~1.JPEG", false, true},
        {"Report pfjv.txt", false, true}, {"CON", false, true},        {"aux.txt", false, true},
        {"plain.txt", false, false},    {"a+b.txt", false, true},      {"a.b.c", false, true},
        {"LONGNAME9.TXT", false, true}, {"é.txt", false, true},   {".hidden", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sw::MayBeMadeShortName(c.name), c.made) << c.name;
        EXPECT_EQ(sw::NeedsShortName(c.name), c.needs) << c.name;
    }
}
