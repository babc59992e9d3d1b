// The FTP client's reply machine fed arbitrary server replies in arbitrary
// chunks, with no server: the control connection stands in for one that
// never fails, the data connection for one that nobody reaches. The
// commands the client sends are read back from its log.
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_transfer.h"
#include "transfer/ftpuploadsocket.h"

#include <QCoreApplication>
#include <QEvent>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const char kPassword[] = "pa55-w0rd";

bool wordByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || std::isalnum(b) || c == '_';
}

// True when `word` occurs in `s` with no letter or digit joined to it.
bool standsAsWord(const std::string& s, const std::string& word) {
    for (std::size_t p = s.find(word); p != std::string::npos; p = s.find(word, p + 1)) {
        const std::size_t e = p + word.size();
        if ((p == 0 || !wordByte(s[p - 1])) && (e == s.size() || !wordByte(s[e]))) return true;
    }
    return false;
}

class QuietData : public FTPDataSocket {
public:
    using FTPDataSocket::FTPDataSocket;
    void Event_Error() override {}
};

class Client : public FTPUploadSocket {
public:
    Client() { DataSock = std::make_unique<QuietData>(this); }
    // Writing with no connection fails; the reply machine is what is fed.
    void Event_Error() override {}
};

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "fuzz_ftp_control";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a = new QCoreApplication(argc, argv);
    return *a;
}

// Items of an upload: files (stored up to their first underscore) and
// folders, which exist so that the client sees them as folders.
struct Pool {
    std::filesystem::path root;
    Pool() {
        char tmpl[] = "/tmp/fuzz_ftp_XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (!d) std::abort();
        root = d;
        std::filesystem::create_directory(root / "photos");
        std::filesystem::create_directory(root / "music_old");
    }
    ~Pool() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    rb::FolderItemPtr item(int i) const {
        static const char* const names[] = {"report_2024.txt", "photos", "notes.txt", "music_old"};
        return std::make_shared<rb::FolderItem>(root / names[i % 4]);
    }
};

const std::vector<std::string> kStages = {"CONNECT", "USER", "PASS", "CWD", "TYPE", "PORT", "STOR", "MKD", "QUIT"};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& x : v)
        if (x == s) return true;
    return false;
}

}  // namespace

// data[0]: bits 0-1 the number of items - 1, bit 2 a missing entry last,
//          bit 3 a remote folder, bit 4 LF instead of CRLF;
// data[1]: bit i set = item i is a folder;
// data[2]: the size of each chunk the server's bytes arrive in (0 = all);
// the rest: the server's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    app();
    static Pool pool;
    std::vector<std::string>& logLines = fuzz::transferLog();
    logLines.clear();

    int done = 0;
    std::vector<std::string> errors, statuses;
    {
        Client c;
        c.Address = "127.0.0.1";
        c.Port = 0;      // never connects
        c.DataPort = 0;  // the first data port is the system's choice
        c.Username = "guest";
        c.Password = kPassword;
        if (data[0] & 8) c.Directory = "incoming";
        if (data[0] & 16) c.CRLF = "\n";
        const int count = 1 + (data[0] & 3);
        std::vector<std::string> expected;  // the command each item needs
        bool missing = false;
        for (int i = 0; i < count; ++i) {
            if (i == count - 1 && (data[0] & 4)) {
                c.Files.push_back(nullptr);
                missing = true;
                continue;
            }
            auto it = pool.item((data[1] >> i) & 1 ? 2 * (i % 2) + 1 : 2 * (i % 2));
            // Without a remote folder the first item goes to STOR whatever it is.
            const bool folder = it->Directory() && (i > 0 || !c.Directory.empty());
            expected.push_back(folder ? "MKD " + it->Name() : "STOR " + FTPStoredName(it->Name()));
            c.Files.push_back(it);
        }
        c.Done = [&] { ++done; };
        c.Error = [&](const std::string& m) { errors.push_back(m); };
        c.StatusChange = [&](const std::string& s) { statuses.push_back(s); };

        c.Start();
        FUZZ_CHECK(c.Running());
        c.Event_Connected();
        FUZZ_CHECK(c.Stage == "CONNECT");

        const std::string eol = c.CRLF;
        const std::size_t chunk = data[2] ? data[2] : size;
        std::size_t pos = 3;
        while (pos < size && c.Running()) {
            const std::size_t n = std::min(chunk, size - pos);
            c.Buffer.append(reinterpret_cast<const char*>(data) + pos, n);
            pos += n;
            c.Event_DataAvailable();
            // Every complete line was taken, unless the upload ended.
            if (c.Running()) FUZZ_CHECK(c.Buffer.find(eol) == std::string::npos);
            FUZZ_CHECK(contains(kStages, c.Stage));
            FUZZ_CHECK(done == (c.Running() ? 0 : 1));
        }
        const bool ranToEnd = c.Running();
        if (ranToEnd) c.Stop();
        FUZZ_CHECK(!c.Running());
        FUZZ_CHECK(done == 1);

        if (c.Succeeded()) {
            // Success means every item was stored or made, in order, and
            // the client said goodbye.
            FUZZ_CHECK(!ranToEnd && !missing && errors.empty());
            std::vector<std::string> sent;
            for (const auto& l : logLines)
                if (l.rfind("STOR ", 0) == 0 || l.rfind("MKD ", 0) == 0) sent.push_back(l);
            FUZZ_CHECK(sent == expected);
            FUZZ_CHECK(!logLines.empty() && logLines.back() == "QUIT");
        }
        FUZZ_CHECK(errors.size() <= 1);
        if (ranToEnd) FUZZ_CHECK(errors.empty() && c.LastErrorMessage().empty());
        if (!errors.empty()) FUZZ_CHECK(errors[0] == c.LastErrorMessage());
    }
    // The password never shows as a word of its own, whatever the server
    // echoes (inside a longer word it is that word's text, not the password).
    for (const auto* v : {&logLines, &errors, &statuses})
        for (const auto& s : *v) FUZZ_CHECK(!standsAsWord(s, kPassword));

    // Drop what the sockets left on the event loop.
    QCoreApplication::sendPostedEvents(nullptr, 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
