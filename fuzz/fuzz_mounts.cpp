// The mount table and the device share's names, on arbitrary text: the
// mountinfo parser, the volume check, and the checks that stand between a
// device-supplied address or MAC and a command's arguments.
#include "windows/quick/device_share.h"
#include "fuzz/fuzz_check.h"
#include "rbframework/mounttable.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const auto table = rb::ParseMountInfo(text);
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    FUZZ_CHECK(table.size() <= lines);
    for (const auto& e : table) {
        FUZZ_CHECK(!e.mountPoint.empty() && e.mountPoint[0] == '/');
        // Unescaping never lengthens a field.
        FUZZ_CHECK(e.mountPoint.size() <= size && e.source.size() <= size);
    }
    const std::string folder = table.empty() ? std::string("/") : table.front().mountPoint;
    const rb::VolumeCheck v = rb::CheckVolume(table, folder, "/home/u/Volumes");
    FUZZ_CHECK(v.count >= 0 && static_cast<std::size_t>(v.count) <= table.size());
    FUZZ_CHECK(v.volumeRoot || (v.name.empty() && v.count == 0));

    // A text that passes the address or MAC check holds nothing that could
    // make it more than one path part or one argument.
    const std::string first = text.substr(0, text.find('\n'));
    if (backup::ValidIPv4(first)) {
        FUZZ_CHECK(first.size() >= 7 && first.size() <= 15);
        FUZZ_CHECK(first.find_first_not_of("0123456789.") == std::string::npos);
    }
    if (backup::ValidMac(first)) {
        FUZZ_CHECK(first.size() == 17);
        FUZZ_CHECK(first.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos);
    }
    if (backup::ValidShareName(first)) {
        FUZZ_CHECK(first.find('/') == std::string::npos && first.rfind("..", 0) != 0);
    }
    for (const auto& arg : backup::SplitCommand(first)) FUZZ_CHECK(arg.size() <= first.size());
    return 0;
}
