#include "rbframework/encoding.h"

#include <cerrno>
#include <iconv.h>

namespace rb {

namespace {

const char* charsetOf(Encoding e) {
    switch (e) {
    case Encoding::MacRoman: return "MACINTOSH";
    case Encoding::MacChineseTrad: return "BIG5";
    case Encoding::UTF8: return "UTF-8";
    default: return nullptr;
    }
}

// Length of the UTF-8 sequence that starts with byte c (1 for a stray byte).
std::size_t utf8Len(unsigned char c) {
    if (c >= 0xF0 && c <= 0xF4) return 4;
    if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
    if (c >= 0xC2) return 2;
    return 1;
}

// Converts in with cd. An input byte that does not convert is replaced by
// `bad` and skipped (skip tells how far); every pass of the loop consumes
// input or grows the output, so it ends.
std::string run(iconv_t cd, const std::string& in, const std::string& bad, bool fromUtf8) {
    std::string out;
    out.resize(in.size() * 4 + 16);
    char* ip = const_cast<char*>(in.data());
    std::size_t il = in.size();
    std::size_t used = 0;
    while (il > 0) {
        char* op = out.data() + used;
        std::size_t ol = out.size() - used;
        std::size_t r = iconv(cd, &ip, &il, &op, &ol);
        used = out.size() - ol;
        if (r != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2 + 16);
            continue;
        }
        // EILSEQ (invalid or unconvertible) or EINVAL (incomplete at the end).
        std::size_t skip = 1;
        if (fromUtf8) {
            skip = utf8Len(static_cast<unsigned char>(*ip));
            // Never skip over the start of the next character.
            for (std::size_t k = 1; k < skip; ++k) {
                if (k >= il || (static_cast<unsigned char>(ip[k]) & 0xC0) != 0x80) {
                    skip = k;
                    break;
                }
            }
        }
        if (skip > il) skip = il;
        ip += skip;
        il -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
        if (out.size() - used < bad.size()) out.resize(out.size() + bad.size() + 16);
        out.replace(used, bad.size(), bad);
        used += bad.size();
    }
    // Flush any shift state.
    for (;;) {
        char* op = out.data() + used;
        std::size_t ol = out.size() - used;
        std::size_t r = iconv(cd, nullptr, nullptr, &op, &ol);
        used = out.size() - ol;
        if (r == static_cast<std::size_t>(-1) && errno == E2BIG) {
            out.resize(out.size() * 2 + 16);
            continue;
        }
        break;
    }
    out.resize(used);
    return out;
}

std::string convert(const std::string& in, const char* to, const char* from, const std::string& bad, bool fromUtf8) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // No converter on this system: keep the ASCII, mark the rest.
        std::string out;
        for (unsigned char c : in) {
            if (c < 0x80) out += static_cast<char>(c);
            else if (!fromUtf8 || (c & 0xC0) != 0x80) out += bad;
        }
        return out;
    }
    std::string out = run(cd, in, bad, fromUtf8);
    iconv_close(cd);
    return out;
}

} // namespace

std::string ConvertToUTF8(const std::string& bytes, Encoding from) {
    const char* cs = charsetOf(from);
    if (!cs || from == Encoding::UTF8) return bytes;
    return convert(bytes, "UTF-8", cs, "\xEF\xBF\xBD", false);
}

std::string ConvertFromUTF8(const std::string& utf8, Encoding to) {
    const char* cs = charsetOf(to);
    if (!cs || to == Encoding::UTF8) return utf8;
    return convert(utf8, cs, "UTF-8", "?", true);
}

} // namespace rb
