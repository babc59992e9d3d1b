// The share writer's records and names, on arbitrary bytes: the stream
// reader each side of the pool's socket uses (what a helper or the pool
// sends is outside input for the other), and the checks that stand between
// a job's destination and an smb:// address.
#include "sharewriter/share_names.h"
#include "sharewriter/wire.h"
#include "fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace sw = backup::sharewire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // Fed in two parts, at a place the input chooses.
    sw::Reader rd;
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    std::size_t records = 0;
    bool bad = false;
    for (int part = 0; part < 2 && !bad; ++part) {
        if (part == 0)
            rd.Feed(bytes.data(), cut);
        else
            rd.Feed(bytes.data() + cut, size - cut);
        sw::Record r;
        sw::Reader::Status s;
        while ((s = rd.Next(r)) == sw::Reader::Status::Got) {
            ++records;
            FUZZ_CHECK(records * sw::kHeader <= size);
            // What was read is sent again as it came.
            std::string again;
            FUZZ_CHECK(sw::Encode(r, again));
            FUZZ_CHECK(again.size() <= size);
            sw::Reader back;
            back.Feed(again.data(), again.size());
            sw::Record r2;
            FUZZ_CHECK(back.Next(r2) == sw::Reader::Status::Got);
            FUZZ_CHECK(r2.type == r.type && r2.id == r.id && r2.source == r.source && r2.dest == r.dest &&
                       r2.password == r.password && r2.bytes == r.bytes && r2.error == r.error &&
                       r2.version == r.version && r2.dev == r.dev && r2.ino == r.ino && r2.timeoutMs == r.timeoutMs &&
                       r2.exists == r.exists && r2.folder == r.folder && r2.size == r.size &&
                       r2.entries.size() == r.entries.size());
            for (std::size_t i = 0; i < r.entries.size(); ++i) {
                const auto& e = r2.entries[i];
                // A listed name is never one that leaves its folder.
                FUZZ_CHECK(e.name == r.entries[i].name && e.folder == r.entries[i].folder && e.size == r.entries[i].size);
                FUZZ_CHECK(!e.name.empty() && e.name != "." && e.name != ".." && e.name.find('/') == std::string::npos);
            }
            FUZZ_CHECK(back.Buffered() == 0);
        }
        FUZZ_CHECK(rd.Buffered() <= size);
        bad = s == sw::Reader::Status::Bad;
    }

    // A path that passes stays inside the share; its address form has only
    // safe characters.
    const std::string path = bytes.substr(0, bytes.find('\n'));
    if (sw::ValidSharePath(path)) {
        FUZZ_CHECK(path[0] != '/');
        FUZZ_CHECK(("/" + path + "/").find("/../") == std::string::npos);
        FUZZ_CHECK(("/" + path + "/").find("//") == std::string::npos);
        FUZZ_CHECK(path.find('\\') == std::string::npos && path.find('\0') == std::string::npos);
    }
    const std::string url = sw::UrlEncodePath(path);
    FUZZ_CHECK(url.size() <= 3 * path.size());
    FUZZ_CHECK(url.find_first_of("?#@:; \\") == std::string::npos);
    if (auto t = sw::AsideTarget(path)) {
        FUZZ_CHECK(!t->empty() && t->size() < path.size());
        FUZZ_CHECK(t->find('/') == std::string::npos);
    }
    // A probe folder's name is one name of the program's own kind.
    if (sw::IsProbeFolderName(path)) {
        FUZZ_CHECK(path.find('/') == std::string::npos && path.rfind(".pellora-probe-", 0) == 0);
        FUZZ_CHECK(!sw::IsTemporaryFileName(path) && !sw::AsideTarget(path) && !sw::IsAsideFolderName(path));
    }
    return 0;
}
