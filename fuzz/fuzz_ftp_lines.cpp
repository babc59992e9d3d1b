// The FTP client's reply helpers on arbitrary server bytes: taking lines off
// the reply buffer, the reply code, the continuation test, and the stored
// name and PORT line built from what the lines hold.
#include "fuzz/fuzz_check.h"
#include "transfer/ftpuploadsocket.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// The end-of-line texts the client may be set to (the first is its own).
const char* const kEols[] = {"\r\n", "\n", "\r", "\r\n\r\n", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string eol = kEols[data[0] % 5];
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string buffer = input;
    std::string taken;
    std::string line;
    std::size_t lines = 0;
    while (FTPTakeLine(buffer, eol, line)) {
        FUZZ_CHECK(!eol.empty());
        // Every line moves the buffer forward by the line and its end.
        FUZZ_CHECK(++lines <= input.size() / eol.size());
        FUZZ_CHECK(line.find(eol) == std::string::npos);
        taken += line;
        taken += eol;
        FUZZ_CHECK(taken.size() + buffer.size() == input.size());

        const int code = FTPReplyCode(line);
        FUZZ_CHECK(code >= 0 && code <= 999999999);
        const auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
        if (!digit(0)) FUZZ_CHECK(code == 0);
        if (digit(0) && digit(1) && digit(2) && !digit(3))
            FUZZ_CHECK(code == (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
        if (code >= 1000) FUZZ_CHECK(digit(3));

        const bool cont = FTPIsContinuation(line);
        FUZZ_CHECK(cont == ((!line.empty() && line[0] == ' ') || (line.size() >= 4 && line[3] == '-')));

        // A name from the server's text: the stored name is the whole name
        // or a non-empty part of it before an underscore.
        const std::string stored = FTPStoredName(line);
        FUZZ_CHECK(line.compare(0, stored.size(), stored) == 0);
        if (stored != line) {
            FUZZ_CHECK(!stored.empty() && stored.find('_') == std::string::npos);
            FUZZ_CHECK(line[stored.size()] == '_');
        }
    }
    // What is left holds no complete line and is the input's tail.
    FUZZ_CHECK(taken + buffer == input);
    if (!eol.empty()) FUZZ_CHECK(buffer.find(eol) == std::string::npos);

    // The PORT argument gives back the port in its last two numbers.
    if (size >= 3) {
        const int port = (data[1] << 8) | data[2];
        const std::string arg = FTPPortLine("127.0.0.1", port);
        const auto last = arg.rfind(',');
        const auto prev = arg.rfind(',', last - 1);
        FUZZ_CHECK(arg.compare(0, 10, "127,0,0,1,") == 0);
        FUZZ_CHECK(std::stoi(arg.substr(prev + 1, last - prev - 1)) * 256 + std::stoi(arg.substr(last + 1)) == port);
    }
    return 0;
}
