// Name rules of the copy engine, the field functions and the size text.
#include "engine/copy_rules.h"
#include "engine/language.h"
#include "engine/log_module.h"
#include "engine/scheduler.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(EngineCopyRules, ExtensionPattern) {
    struct Case {
        const char* name;
        const char* ext;
    } cases[] = {
        {"report.tar.gz", "*.gz"}, {".bashrc", "*.bashrc"}, {"name.", "*."},  {"noext", ""},
        {"photo.JPG", "*.JPG"},    {"", ""},                {"a..b", "*.b"}, {"..", "*."},
    };
    for (auto& c : cases) EXPECT_EQ(backup::ExtensionPattern(c.name), c.ext) << c.name;
}

TEST(EngineCopyRules, ExcludedList) {
    struct Case {
        const char* ext;
        const char* list;
        bool excluded;
    } cases[] = {
        {"*.gz", "*.gz", true},
        {"*.gz", "*.txt\r\n*.gz", true},         // CR LF: the LF becomes a blank, trimmed away
        {"*.txt", "*.txt\r\n*.gz", true},
        {"*.gz", "*.txt\n*.gz", false},          // LF alone: one entry with a blank inside
        {"*.txt", "*.txt\n*.gz", false},
        {"*.GZ", "*.gz", true},                  // letter case aside
        {"*.gz", "  *.gz  \r*.tmp", true},
        {"", "*.\r", false},                     // no extension: never excluded
        {"*.", "*.", true},                      // a name ending in "." by the entry "*."
        {"*.gz", "", false},
        {"*.g", "*.gz", false},
    };
    for (auto& c : cases) EXPECT_EQ(backup::InExcludedList(c.ext, c.list), c.excluded) << c.ext << " in " << c.list;
}

TEST(EngineCopyRules, TargetFolderName) {
    EXPECT_EQ(backup::TargetFolderName("Photos"), "Photos");
    EXPECT_EQ(backup::TargetFolderName("Z:"), "Z(network drive)");
    EXPECT_EQ(backup::TargetFolderName("\xC3\x9C" "ber:"), "\xC3\x9C(network drive)");
}

TEST(EngineFields, CountAndNth) {
    EXPECT_EQ(backup::CountFields("", ","), 0);
    EXPECT_EQ(backup::CountFields("a", ","), 1);
    EXPECT_EQ(backup::CountFields("a,,b,", ","), 4);
    EXPECT_EQ(backup::NthField("a,,b,", ",", 3), "b");
    EXPECT_EQ(backup::NthField("a,,b,", ",", 2), "");
    EXPECT_EQ(backup::NthField("a,b", ",", 7), "");
    EXPECT_EQ(backup::NthField("x?y?z", "?", 1), "x");
}

TEST(EngineLogModule, SizeText) {
    struct Case {
        double bytes;
        const char* text;
    } cases[] = {
        {0, "0.00 Bytes"},
        {512, "512.00 Bytes"},
        {1023, "1023.00 Bytes"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},  // rounded only when formatted
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {5.0 * 1099511627776.0, "5120.00 GB"},
    };
    for (auto& c : cases) EXPECT_EQ(Log_Module::double_to_str(c.bytes), c.text) << c.bytes;
}

TEST(EngineLogModule, CountersAndEnglishSummary) {
    Log_Module::RunCounts c;
    EXPECT_EQ(Log_Module::read_count(c, {}),
              "Total 0.00 Bytes transfered, 0 files success, 0 files failed, 0 files skipped");
    c.add_count(true, 1536, true);   // skipped is not looked at for a success
    c.add_count(true, 512, false);
    c.add_count(false, 4096, true);  // a skip adds no size
    c.add_count(false, 4096, false); // a failure neither
    c.add_count(false, 0, false);
    EXPECT_EQ(c.file_count, 2u);
    EXPECT_EQ(c.skipped_count, 1u);
    EXPECT_EQ(c.failed_count, 2u);
    EXPECT_EQ(Log_Module::read_count(c, {}),
              "Total 2.00 KB transfered, 2 files success, 2 files failed, 1 files skipped");
    c = {};
    EXPECT_EQ(c.file_count + c.skipped_count + c.failed_count, 0u);
    EXPECT_EQ(c.copy_size, 0);
}

}  // namespace
