// Text from the old single- and double-byte encodings to UTF-8 (and back),
// on arbitrary bytes: the conversion ends and its output is valid.
#include "fuzz/fuzz_check.h"
#include "rbframework/encoding.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    std::size_t chars = 0;

    // MacRoman has a character for every byte: one code point each, and the
    // way back gives the same bytes.
    const std::string roman = rb::ConvertToUTF8(in, rb::Encoding::MacRoman);
    FUZZ_CHECK(fuzz::validUtf8(roman, &chars));
    FUZZ_CHECK(chars == size);
    FUZZ_CHECK(roman.size() <= size * 3);
    FUZZ_CHECK(rb::ConvertFromUTF8(roman, rb::Encoding::MacRoman) == in);

    // Traditional Chinese: one or two bytes a character, bad ones become
    // U+FFFD one byte at a time.
    const std::string big5 = rb::ConvertToUTF8(in, rb::Encoding::MacChineseTrad);
    FUZZ_CHECK(fuzz::validUtf8(big5, &chars));
    FUZZ_CHECK(chars <= size);
    FUZZ_CHECK(big5.size() <= size * 4);
    const std::string back = rb::ConvertFromUTF8(big5, rb::Encoding::MacChineseTrad);
    FUZZ_CHECK(back.size() <= big5.size());

    // The way back from arbitrary bytes taken as UTF-8 ends too, with at
    // most one byte (or '?') for each byte given to MacRoman.
    FUZZ_CHECK(rb::ConvertFromUTF8(in, rb::Encoding::MacRoman).size() <= size);
    FUZZ_CHECK(rb::ConvertFromUTF8(in, rb::Encoding::MacChineseTrad).size() <= size * 2);
    return 0;
}
