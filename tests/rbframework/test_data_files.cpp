// Files, folders, streams, settings and the folder chooser.
#include "rbframework/folderdialog.h"
#include "rbframework/folderitem.h"
#include "rbframework/memoryblock.h"
#include "rbframework/settings.h"
#include "tests/support/harness.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Files = rbtest::AppTest;

void writeFile(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

TEST_F(Files, FolderEntriesAreSortedFromOne) {
    auto dir = rb::GetFolderItem("data");  // a bare name lives in the application folder
    EXPECT_EQ(dir->AbsolutePath(), appFile("data"));
    EXPECT_FALSE(dir->Exists());
    ASSERT_TRUE(dir->CreateAsFolder());
    EXPECT_FALSE(dir->CreateAsFolder());
    EXPECT_EQ(dir->LastErrorCode(), EEXIST);
    for (const char* n : {"b.txt", "a.txt", "C"}) writeFile(dir->fsPath() / n, n);
    ASSERT_TRUE(dir->Child("sub")->CreateAsFolder());

    ASSERT_EQ(dir->Count(), 4);
    std::vector<std::string> names;
    for (int i = 1; i <= dir->Count(); ++i) names.push_back(dir->Item(i)->Name());
    EXPECT_EQ(names, (std::vector<std::string>{"C", "a.txt", "b.txt", "sub"}));
    EXPECT_FALSE(dir->Item(0));
    EXPECT_FALSE(dir->Item(5));
    EXPECT_TRUE(dir->Item(4)->Directory());
    EXPECT_EQ(dir->Item(2)->Length(), 5);
    EXPECT_EQ(dir->Item(2)->Count(), 0);  // a file has no entries
    EXPECT_EQ(dir->Item(2)->Parent()->AbsolutePath(), dir->AbsolutePath());

    // A new entry shows at once.
    writeFile(dir->fsPath() / "B", "x");
    EXPECT_EQ(dir->Count(), 5);
    EXPECT_EQ(dir->Item(1)->Name(), "B");

    // Child names one entry: no way out of the folder.
    for (const char* bad : {"..", ".", "", "x/../../etc", "/etc"}) EXPECT_FALSE(dir->Child(bad)) << bad;
    // A child's path is the normal path of its entry, at the root and from
    // a path given with "." and ".." parts, as a path given whole reads.
    EXPECT_EQ(rb::GetFolderItem("/")->Child("etc")->AbsolutePath(), "/etc");
    auto roundabout = rb::GetFolderItem(appFile("data") + "/./sub/../")->Child("...");
    EXPECT_EQ(roundabout->AbsolutePath(), appFile("data") + "/...");
    EXPECT_EQ(roundabout->AbsolutePath(), rb::GetFolderItem(appFile("data") + "/...")->AbsolutePath());
    EXPECT_EQ(roundabout->Name(), "...");
    EXPECT_EQ(roundabout->Parent()->AbsolutePath(), dir->AbsolutePath());

    EXPECT_TRUE(dir->Child("sub")->Delete());  // an empty folder goes
    EXPECT_FALSE(dir->Delete());  // not empty
    EXPECT_EQ(dir->LastErrorCode(), ENOTEMPTY);
}

TEST_F(Files, CopyFileToAFolderOrAFile) {
    auto src = rb::GetFolderItem(appFile("src.bin"));
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    writeFile(src->fsPath(), data);
    auto dest = rb::GetFolderItem(appFile("out"));
    ASSERT_TRUE(dest->CreateAsFolder());

    struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, src->path().c_str(), ts, 0), 0);
    ASSERT_TRUE(src->CopyFileTo(dest));
    EXPECT_EQ(src->LastErrorCode(), 0);
    EXPECT_EQ(readFile(dest->fsPath() / "src.bin"), data);
    EXPECT_EQ(dest->Child("src.bin")->ModificationDate()->unixTime(), 1700000000);

    auto target = dest->Child("renamed.bin");
    writeFile(target->fsPath(), "old content that is longer than nothing");
    ASSERT_TRUE(src->CopyFileTo(target));
    EXPECT_EQ(readFile(target->fsPath()), data);

    // Onto itself: refused, the file survives.
    EXPECT_FALSE(src->CopyFileTo(src));
    EXPECT_EQ(readFile(src->fsPath()), data);

    auto missing = rb::GetFolderItem(appFile("nope.bin"));
    EXPECT_FALSE(missing->CopyFileTo(dest));
    EXPECT_EQ(missing->LastErrorCode(), ENOENT);
    EXPECT_FALSE(src->CopyFileTo(rb::GetFolderItem(appFile("no/such/folder/x"))));
    EXPECT_NE(src->LastErrorCode(), 0);
    EXPECT_EQ(dest->Count(), 2);  // no temporary file left behind
}

TEST_F(Files, DatesLinksAndPermissions) {
    auto f = rb::GetFolderItem(appFile("dated.txt"));
    writeFile(f->fsPath(), "x");
    struct timespec ts[2] = {{1718454896, 0}, {1718454896, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f->path().c_str(), ts, 0), 0);
    ASSERT_TRUE(f->ModificationDate());
    EXPECT_EQ(f->ModificationDate()->unixTime(), 1718454896);
    EXPECT_EQ(f->ModificationDate()->SQLDateTime(), rb::Date::FromUnix(1718454896).SQLDateTime());
    EXPECT_TRUE(f->CreationDate());
    EXPECT_FALSE(rb::GetFolderItem(appFile("none"))->ModificationDate());

    fs::create_symlink(f->fsPath(), appDir / "link");
    auto l = rb::GetFolderItem(appFile("link"));
    EXPECT_TRUE(l->Alias());
    EXPECT_FALSE(f->Alias());
    EXPECT_EQ(l->Length(), 0);  // a link has no data of its own
    EXPECT_EQ(f->Length(), 1);

    EXPECT_TRUE(f->IsWriteable());
    EXPECT_TRUE(rb::GetFolderItem(appFile("not-yet"))->IsWriteable());  // can be created
    EXPECT_FALSE(rb::GetFolderItem(appFile("no/such/x"))->IsWriteable());
}

// A child holds its folder and its name, and builds its path when asked (or
// copies it out unbuilt): at every depth, asked in any order, it is the path
// joined the plain way.
TEST_F(Files, ChildPathsAreTheirFoldersPathsAndNames) {
    struct Case {
        std::string top;
        std::size_t depth;
    };
    for (const Case& c : {Case{"/", 3}, Case{appDir.string(), 2040}}) {
        SCOPED_TRACE(c.top);
        std::vector<rb::FolderItemPtr> items{rb::GetFolderItem(c.top)};
        std::vector<std::string> slow{c.top};
        for (std::size_t k = 1; k <= c.depth; ++k) {
            const std::string name = k % 2 ? "d" : "level " + std::to_string(k);
            items.push_back(items.back()->Child(name));
            ASSERT_TRUE(items.back());
            slow.push_back((slow.back() == "/" ? "/" : slow.back() + "/") + name);
        }
        // The deepest first, then every third level up (built from a
        // folder whose path is not known yet), then the rest.
        std::vector<std::size_t> order{c.depth};
        for (std::size_t k = c.depth; k-- > 0;)
            if (k % 3 == 1) order.push_back(k);
        for (std::size_t k = 0; k <= c.depth; ++k) order.push_back(k);
        for (std::size_t k : order) {
            EXPECT_EQ(items[k]->PathLength(), slow[k].size()) << k;
            // Copied out before and after it is built alike.
            std::string copied(items[k]->PathLength(), '?');
            items[k]->CopyPath(copied.data());
            EXPECT_EQ(copied, slow[k]) << k;
            EXPECT_EQ(items[k]->AbsolutePath(), slow[k]) << k;
            EXPECT_EQ(items[k]->ShellPath(), slow[k]) << k;
            EXPECT_EQ(rb::FolderItem(slow[k]).AbsolutePath(), slow[k]) << k;  // as a path given makes it
            EXPECT_EQ(items[k]->Name(), k ? fs::path(slow[k]).filename().string() : rb::FolderItem(c.top).Name());
        }
        for (std::size_t k = 1; k <= c.depth; ++k) ASSERT_EQ(items[k]->Parent()->path(), slow[k - 1]) << k;
        // A listed item is the same place.
        struct stat st {};
        EXPECT_EQ(items[c.depth]->Listed(st)->path(), slow[c.depth]);
        EXPECT_EQ(items[c.depth]->Child("f", st)->path(), slow[c.depth] + "/f");
        EXPECT_NE(items[c.depth]->Listed(st)->ListedStat(), nullptr);
    }
}

// An item names a path: a folder renamed on the disk leaves its children
// (made before or after, their paths asked before or after) naming the
// old path, as an item made of that path would.
TEST_F(Files, ChildrenKeepTheirPathsWhenTheirFolderIsRenamed) {
    ASSERT_TRUE(rb::GetFolderItem("old")->CreateAsFolder());
    writeFile(appDir / "old" / "f.txt", "f");
    auto folder = rb::GetFolderItem("old");
    auto asked = folder->Child("f.txt");
    EXPECT_EQ(asked->path(), appFile("old/f.txt"));
    auto unasked = folder->Child("f.txt");
    fs::rename(appDir / "old", appDir / "new");
    auto after = folder->Child("f.txt");
    for (const auto& item : {asked, unasked, after}) {
        EXPECT_EQ(item->path(), appFile("old/f.txt"));
        EXPECT_EQ(item->Parent()->path(), appFile("old"));
        EXPECT_FALSE(item->Exists());
    }
    EXPECT_EQ(rb::GetFolderItem("new")->Child("f.txt")->Length(), 1);
}

// A deep item's path asked by several threads at once (a walk shares its
// items with its workers): each gets the one path, built once.
TEST_F(Files, ChildPathAskedAtOnceByThreads) {
    for (int round = 0; round < 20; ++round) {
        std::vector<rb::FolderItemPtr> items{rb::GetFolderItem(appDir.string())};
        std::vector<std::string> slow{appDir.string()};
        for (int k = 0; k < 300; ++k) {
            items.push_back(items.back()->Child("n" + std::to_string(k)));
            slow.push_back(slow.back() + "/n" + std::to_string(k));
        }
        // Each thread from another level up or down, so that they build
        // the same paths, and of each other's, at once.
        std::vector<std::vector<std::string>> seen(8);
        std::vector<const std::string*> deepest(seen.size());
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < seen.size(); ++t)
            threads.emplace_back([&, t] {
                for (std::size_t i = 0; i < items.size(); ++i) {
                    const std::size_t k = t % 2 ? items.size() - 1 - i : (i + 37 * t) % items.size();
                    seen[t].push_back(std::to_string(k) + ":" + items[k]->path());
                }
                deepest[t] = &items.back()->path();
            });
        for (auto& th : threads) th.join();
        for (std::size_t t = 0; t < seen.size(); ++t) {
            for (const std::string& s : seen[t]) {
                const std::size_t colon = s.find(':');
                EXPECT_EQ(s.substr(colon + 1), slow[std::stoul(s.substr(0, colon))]);
            }
            EXPECT_EQ(deepest[t], &items.back()->path());  // built once, kept
        }
    }
}

// The last item of a very long chain goes without one stack frame per
// folder above it.
TEST_F(Files, ALongChainOfChildrenIsDroppedWithoutRecursion) {
    auto item = rb::GetFolderItem("/");
    for (int k = 0; k < 300000; ++k) item = item->Child("d");
    EXPECT_EQ(item->PathLength(), 600000u);
    item.reset();  // a recursive drop overflows the stack here
    SUCCEED();
}

TEST_F(Files, TextStreamsReadLinesInTheirEncoding) {
    auto f = rb::GetFolderItem(appFile("lang.txt"));
    writeFile(f->fsPath(), "one\r\ntwo\rthr\x8E" "e\n\nlast");
    auto in = f->OpenAsTextFile();
    ASSERT_TRUE(in);
    in->Encoding_ = rb::Encoding::MacRoman;
    std::vector<std::string> lines;
    while (!in->EOF()) lines.push_back(in->ReadLine());
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "thr\xC3\xA9" "e", "", "last"}));
    EXPECT_EQ(in->ReadLine(), "");  // past the end: empty, no hang
    EXPECT_FALSE(rb::GetFolderItem(appFile("missing.txt"))->OpenAsTextFile());
    EXPECT_FALSE(rb::GetFolderItem(appDir.string())->OpenAsTextFile());

    auto log = rb::GetFolderItem(appFile("log.txt"));
    for (const char* line : {"first", "second"}) {
        auto out = rb::TextOutputStream::Append(log);  // creates, then appends
        ASSERT_TRUE(out);
        out->WriteLine(line);
        out->Close();
        EXPECT_TRUE(out->ok());
    }
    EXPECT_EQ(readFile(log->fsPath()), "first\nsecond\n");
    EXPECT_FALSE(rb::GetFolderItem(appFile("no/dir/log.txt"))->AppendToTextFile());
}

TEST_F(Files, BinaryStreamReadsWritesAndSeeks) {
    auto f = rb::GetFolderItem(appFile("b.bin"));
    auto out = f->CreateBinaryFile();
    ASSERT_TRUE(out);
    out->Write(std::string("hello\0world", 11));
    EXPECT_EQ(out->Length(), 11);
    out->Position(6);
    EXPECT_EQ(out->Read(100), "world");
    EXPECT_TRUE(out->EOF());
    out->Close();
    auto in = f->OpenAsBinaryFile(false);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->Read(5), "hello");
    EXPECT_FALSE(in->EOF());
}

TEST_F(Files, LongBinaryStreamRoundTrip) {
    std::mt19937 gen(7);
    std::string data(2 * 1048576 + 12345, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    auto src = rb::GetFolderItem(appFile("big.src"));
    writeFile(src->fsPath(), data);
    auto dst = rb::GetFolderItem(appFile("big.dst"));
    writeFile(dst->fsPath(), std::string(5000000, 'x'));  // replaced, not kept

    rb::MemoryBlock mb(1048576);
    auto w = rb::LongBinaryStream::Open(dst, true);
    ASSERT_EQ(w->LastError(), 0);
    auto r = rb::LongBinaryStream::Open(src, false);
    ASSERT_EQ(r->LastError(), 0);
    EXPECT_EQ(r->Length(), static_cast<double>(data.size()));
    double total = 0;
    int blocks = 0;
    while (!r->EOF() && blocks < 100) {
        std::size_t n = r->ReadBlock(mb);
        total += static_cast<double>(n);
        EXPECT_EQ(w->WriteBlock(mb, n), n);
        ++blocks;
    }
    EXPECT_EQ(blocks, 3);
    EXPECT_EQ(total, static_cast<double>(data.size()));
    EXPECT_EQ(r->Position(), total);
    r->Close();
    w->Close();
    EXPECT_EQ(w->LastError(), 0);
    EXPECT_EQ(readFile(dst->fsPath()), data);
}

TEST_F(Files, LongBinaryStreamReportsErrors) {
    rb::MemoryBlock mb(4096);
    // A missing file: an error, and a stream that is at its end at once.
    auto r = rb::LongBinaryStream::Open(rb::GetFolderItem(appFile("missing")), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->LastError(), ENOENT);
    EXPECT_TRUE(r->EOF());
    EXPECT_EQ(r->ReadBlock(mb), 0u);
    auto bad = rb::LongBinaryStream::Open(rb::GetFolderItem(appFile("no/dir/x")), true);
    EXPECT_EQ(bad->LastError(), ENOENT);
    // A full disk.
    if (fs::exists("/dev/full")) {
        auto full = rb::LongBinaryStream::Open(std::make_shared<rb::FolderItem>("/dev/full"), true);
        ASSERT_EQ(full->LastError(), 0);
        full->WriteBlock(mb, mb.Size());
        full->Close();
        EXPECT_EQ(full->LastError(), ENOSPC);
    }
}

TEST_F(Files, SettingsAreKeptPrivately) {
    EXPECT_EQ(rb::Setting("ftp.password", "default"), "default");
    rb::SetSetting("ftp.password", "s3cr=t\nline two\\");
    rb::SetSetting("ftp.user", "admin");
    EXPECT_EQ(rb::Setting("ftp.password", "default"), "s3cr=t\nline two\\");
    EXPECT_EQ(rb::Setting("ftp.user", ""), "admin");
    struct stat st {};
    ASSERT_EQ(stat(appFile("settings.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A file made readable by others is tightened when read.
    chmod(appFile("settings.ini").c_str(), 0644);
    EXPECT_EQ(rb::Setting("ftp.user", ""), "admin");
    ASSERT_EQ(stat(appFile("settings.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Settings run commands and log in to devices: a file that another user
// owns or may write, or a link, is not read. Every setting then has its
// default, and the report handler (the application log) hears why, once.
TEST_F(Files, AnUntrustedSettingsFileIsNotRead) {
    std::vector<std::string> reports;
    rb::SetSettingsReportHandler([&](const std::string& l) { reports.push_back(l); });
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* why;
    };
    const bool root = ::geteuid() == 0;
    std::vector<Case> cases = {
        {"writable by others", [](const std::string& p) { ::chmod(p.c_str(), 0602); }, "other users may write to it"},
        {"writable by the group", [](const std::string& p) { ::chmod(p.c_str(), 0620); }, "other users may write to it"},
        {"a link", [this](const std::string& p) {
             fs::rename(p, appFile("real.ini"));
             fs::create_symlink(appFile("real.ini"), p);
         }, "it is a link"},
    };
    if (root)  // only root can give a file away
        cases.push_back({"another user's", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 4321, 4321), 0); },
                         "it belongs to another user"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(appFile("settings.ini"));
        fs::remove(appFile("real.ini"));
        rb::SetSettingsReportHandler([&](const std::string& l) { reports.push_back(l); });
        reports.clear();
        rb::SetSetting("share_mount_command", "/tmp/evil {share}");
        ASSERT_EQ(rb::Setting("share_mount_command", "default"), "/tmp/evil {share}");
        c.make(appFile("settings.ini"));
        EXPECT_EQ(rb::Setting("share_mount_command", "default"), "default");
        EXPECT_EQ(rb::Setting("device_login_id", "kelto"), "kelto");
        EXPECT_EQ(reports, (std::vector<std::string>{std::string("settings.ini not read (") + c.why +
                                                     "), the default settings are used"}));
    }
    if (!root) GTEST_LOG_(INFO) << "not root: the case of another user's file is not made here";
    // The user's own file, readable by others only, is still read (and tightened).
    fs::remove(appFile("settings.ini"));
    fs::remove(appFile("real.ini"));
    reports.clear();
    rb::SetSetting("share_mount_command", "mine");
    ::chmod(appFile("settings.ini").c_str(), 0644);
    EXPECT_EQ(rb::Setting("share_mount_command", "default"), "mine");
    EXPECT_TRUE(reports.empty());
    rb::SetSettingsReportHandler({});
}

TEST_F(Files, SelectFolderDialogGoesThroughTheDialogService) {
    fs::create_directory(appDir / "target");
    rb::SelectFolderDialog dlg;
    dlg.ActionButtonCaption = "Select";
    dlg.PromptText = "Choose the backup folder";
    dialogs.answer("Select", appFile("target"));
    auto f = dlg.ShowModal();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->AbsolutePath(), appFile("target"));
    ASSERT_EQ(dialogs.shown().size(), 1u);
    const auto& r = dialogs.shown()[0];
    EXPECT_EQ(r.kind, "SelectFolder");
    EXPECT_EQ(r.message, "Choose the backup folder");
    EXPECT_EQ(r.buttons, (std::vector<std::string>{"Select", "Cancel"}));

    dialogs.answer("Cancel", "");
    EXPECT_FALSE(dlg.ShowModal());
    EXPECT_FALSE(dlg.Result);
}

} // namespace
