/*
 * Maps local names to the names the share's mount gives them, and makes and recognises the
 * program's own temporary, aside and probe names. Mapping runs in three steps: decode splits bytes
 * into code points or stray bytes, standardForm undoes the mount's own escapes, and shareForm
 * writes the result with the share's look-alikes and quotes. Each own name is a mark plus a suffix
 * of six random base-36 digits and six check digits hashed from them and a kind letter. base,
 * validSuffix and the Is… functions recompute that check, so a look-alike name of another kind or
 * origin fails. The 8.3 and path predicates only look at share names already mapped.
 */
#include "sharewriter/share_names.h"

#include <cctype>

#include <vector>

namespace backup::sharewire {

namespace {

// ---- Characters ----

// One character of a name: a code point, or a byte that is not part of
// UTF-8 (cp < 0, the byte in raw).
struct Ch {
    // A code point, or -1 for a stray byte; raw is read only when cp is negative.
    int32_t cp;
    uint8_t raw;
};

// Decodes s as UTF-8: a byte that does not begin a well-formed sequence
// (overlong forms, surrogates and points past U+10FFFF are not
// well-formed) is one character of its own.
std::vector<Ch> decode(std::string_view s) {
    std::vector<Ch> out;
    out.reserve(s.size());
    std::size_t i = 0;
    // True when the byte at `at` exists and lies in [lo, hi]; the narrowed bounds at the lead-byte
    // checks are what reject overlong forms, surrogates and points past U+10FFFF.
    auto cont = [&](std::size_t at, unsigned lo = 0x80, unsigned hi = 0xBF) {
        if (at >= s.size()) return false;
        const unsigned c = static_cast<unsigned char>(s[at]);
        return c >= lo && c <= hi;
    };
    while (i < s.size()) {
        const unsigned c = static_cast<unsigned char>(s[i]);
        int len = 0;
        int32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = static_cast<int32_t>(c);
        } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // After E0 the second byte must be A0..BF (else overlong); after ED it must be 80..9F
            // (else a surrogate).
            const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            if (cont(i + 1, lo, hi) && cont(i + 2)) len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // After F0 the second byte must be 90..BF (else overlong); after F4 it must be 80..8F
            // (else past U+10FFFF).
            const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
            if (cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3)) len = 4;
        }
        // A bad lead byte, or a sequence cut short, yields only that one byte; the bytes after it
        // are tried again as fresh starts.
        if (len == 0) {
            out.push_back({-1, static_cast<uint8_t>(c)});
            ++i;
            continue;
        }
        if (len > 1) {
            // The lead byte keeps 7 - len payload bits (mask 0x1F, 0x0F or 0x07); e.g. C3 A9 gives
            // (0x03 << 6) | 0x29 = U+00E9.
            cp = static_cast<int32_t>(c & (0xFF >> (len + 1)));
            for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        out.push_back({cp, 0});
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Encodes a non-negative code point as 1 to 4 UTF-8 bytes by its range.
void put(std::string& out, int32_t cp) {
    const auto u = static_cast<uint32_t>(cp);
    if (u < 0x80) {
        out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (u >> 12)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (u >> 18)));
        out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
}

// A stray byte goes out unchanged, so decode followed by this round-trips any input.
void put(std::string& out, const Ch& c) {
    if (c.cp < 0)
        out.push_back(static_cast<char>(c.raw));
    else
        put(out, c.cp);
}

constexpr int32_t kQuote = 0x201B;        // SINGLE HIGH-REVERSED-9 QUOTATION MARK
constexpr int32_t kSymbolNull = 0x2400;   // SYMBOL FOR NULL; + n: the symbol for control character n
constexpr int32_t kSymbolSpace = 0x2420;  // SYMBOL FOR SPACE
constexpr int32_t kSymbolDelete = 0x2421;
constexpr int32_t kFullStop = 0xFF0E;     // FULLWIDTH FULL STOP
constexpr int32_t kFullWidth = 0xFEE0;    // an ASCII character + this: its full-width form
constexpr int32_t kFullSlash = 0xFF0F;

// Exact match of the whole sequence; a stray byte has cp -1 and so never matches.
bool same(const std::vector<Ch>& s, std::initializer_list<int32_t> cps) {
    if (s.size() != cps.size()) return false;
    std::size_t i = 0;
    for (int32_t cp : cps)
        if (s[i++].cp != cp) return false;
    return true;
}

// ---- The mount's mapping ----
//
// The mount hands the server's side a name in two steps: it takes the name
// the kernel gives it as written in its own standard form (where U+2400..
// U+241F stand for NUL and the control characters, U+2421 for DEL, U+FF0F
// for "/", a lone U+FF0E or two for "." and "..", and U+201B quotes the one
// after it), and then writes that name in the share's form (standardForm,
// shareForm).

std::vector<Ch> standardForm(const std::vector<Ch>& in) {
    // Whole-name forms come first: a lone U+FF0E or a pair stands for "." or "..", and a quoted
    // one for the look-alike itself.
    if (same(in, {kFullStop})) return {{'.', 0}};
    if (same(in, {kFullStop, kFullStop})) return {{'.', 0}, {'.', 0}};
    if (same(in, {kQuote, kFullStop})) return {{kFullStop, 0}};
    if (same(in, {kQuote, kFullStop, kQuote, kFullStop})) return {{kFullStop, 0}, {kFullStop, 0}};
    std::vector<Ch> out;
    out.reserve(in.size());
    bool quoteNext = false;
    for (const Ch& c : in) {
        // The quote applies to exactly one following character and is used up there, whatever that
        // character is.
        const bool quoted = quoteNext;
        quoteNext = false;
        if (c.cp == kSymbolNull) {
            out.push_back({quoted ? kSymbolNull : 0, 0});
            continue;
        }
        if (c.cp == kQuote) {
            if (quoted)
                out.push_back(c);
            else
                quoteNext = true;
            continue;
        }
        if (c.cp == kFullSlash) {
            out.push_back({quoted ? kFullSlash : '/', 0});
            continue;
        }
        if (c.cp == kSymbolDelete) {
            out.push_back({quoted ? kSymbolDelete : 0x7F, 0});
            continue;
        }
        // U+2401..U+241F become control characters 1..31; U+2400 itself is handled above as NUL.
        if (c.cp > kSymbolNull && c.cp <= kSymbolNull + 0x1F) {
            out.push_back({quoted ? c.cp : c.cp - kSymbolNull, 0});
            continue;
        }
        // A quote before an ordinary character is no escape, so it stays in the name before it.
        if (quoted) out.push_back({kQuote, 0});
        out.push_back(c);
    }
    // A quote at the very end has nothing to quote and is kept.
    if (quoteNext) out.push_back({kQuote, 0});
    return out;
}

// The characters written as their full-width forms.
bool fullWidthMapped(int32_t cp) {
    switch (cp) {
    case '*': case '<': case '>': case '?': case ':': case '|': case '"': case '/': case '\\':
        return true;
    default:
        return false;
    }
}

std::string shareForm(std::vector<Ch> in) {
    // An empty part (e.g. between two slashes in SharePath) stays empty.
    if (in.empty()) return {};
    std::string out;
    if (same(in, {'.'})) {
        put(out, kFullStop);
        return out;
    }
    if (same(in, {'.', '.'})) {
        put(out, kFullStop);
        put(out, kFullStop);
        return out;
    }
    // A name that is only look-alike dots gets each one quoted, so it cannot be read back as "."
    // or "..".
    if (same(in, {kFullStop}) || same(in, {kFullStop, kFullStop})) {
        for (std::size_t i = 0; i < in.size(); ++i) {
            put(out, kQuote);
            put(out, kFullStop);
        }
        return out;
    }
    // One trailing space or period (or its look-alike, quoted).
    std::string suffix;
    // Only the last character is moved to the suffix: "a." gives "a" + U+FF0E, while "a" + U+FF0E
    // gives "a" + U+201B U+FF0E; an earlier dot or space is left as it is.
    const int32_t last = in.back().cp;
    if (last == ' ' || last == kSymbolSpace || last == '.' || last == kFullStop) {
        if (last == kSymbolSpace || last == kFullStop) put(suffix, kQuote);
        put(suffix, last == ' ' ? kSymbolSpace : last == '.' ? kFullStop : last);
        in.pop_back();
    }
    for (const Ch& c : in) {
        // A stray byte becomes the quote and two capital hex digits, e.g. byte FF gives U+201B
        // "FF".
        if (c.cp < 0) {
            static const char hex[] = "0123456789ABCDEF";
            put(out, kQuote);
            out.push_back(hex[c.raw >> 4]);
            out.push_back(hex[c.raw & 15]);
        } else if (c.cp == 0) {
            put(out, kSymbolNull);
        } else if (c.cp == kSymbolNull || c.cp == kQuote) {
            put(out, kQuote);
            put(out, c.cp);
        } else if (fullWidthMapped(c.cp)) {
            put(out, c.cp + kFullWidth);
        } else if (c.cp > kFullWidth && fullWidthMapped(c.cp - kFullWidth)) {
            put(out, kQuote);
            put(out, c.cp);
        } else if (c.cp >= 1 && c.cp <= 0x1F) {
            // Control characters 1..31 go to U+2401..U+241F; U+2420 (space's symbol) lies outside
            // that range and is quoted only when it is trailing.
            put(out, kSymbolNull + c.cp);
        } else if (c.cp > kSymbolNull && c.cp <= kSymbolNull + 0x1F) {
            put(out, kQuote);
            put(out, c.cp);
        } else {
            put(out, c);
        }
    }
    return out + suffix;
}

// ---- The program's own names ----

constexpr char kTempMark[] = ".pellora-";
constexpr char kAsideMark[] = ".pellora-old-";
constexpr char kProbeMark[] = ".pellora-probe-";
// The suffix is 12 characters: 6 random digits followed by 6 check digits.
constexpr std::size_t kRandom = 6, kCheck = 6, kSuffix = kRandom + kCheck;
constexpr std::size_t kMaxTempBase = 200;
const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The check characters of a random part, for one kind of name.
std::string check(char kind, std::string_view random) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over "pellora", the kind and the random part
    auto mix = [&](char c) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    };
    // The kind letter enters the hash, so a suffix made for one kind fails the check for every
    // other kind except by chance.
    for (char c : std::string_view("pellora")) mix(c);
    mix(kind);
    for (char c : random) mix(c);
    // splitmix64's finaliser spreads every input bit over the digits
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    std::string s;
    // Six base-36 digits of the mixed hash, least significant first.
    for (std::size_t i = 0; i < kCheck; ++i, h /= 36) s.push_back(kDigits[h % 36]);
    return s;
}

std::string suffix(char kind, uint64_t r) {
    std::string s;
    // Only r's lowest six base-36 digits are used, least significant first; e.g. r = 37 gives
    // "110000".
    for (std::size_t i = 0; i < kRandom; ++i, r /= 36) s.push_back(kDigits[r % 36]);
    return s + check(kind, s);
}

bool validSuffix(char kind, std::string_view s) {
    // The check digits are recomputed from the first six and compared, so a hand-typed suffix
    // passes only by chance (1 in 36^6).
    if (s.size() != kSuffix) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    return s.substr(kRandom) == check(kind, s.substr(0, kRandom));
}

// "." + base (at least one character) + mark + a suffix of the kind; the
// base, or nothing.
std::optional<std::string> base(const std::string& name, const char* mark, std::size_t markLen, char kind) {
    // The shortest match is "." + one base character + mark + suffix; a name without the leading
    // dot never matches.
    if (name.size() < 2 + markLen + kSuffix || name[0] != '.') return std::nullopt;
    // The mark is anchored just before the suffix; e.g. a 23-byte name with the 9-byte temporary
    // mark puts it at 2, giving base substr(1, 1).
    const std::size_t at = name.size() - kSuffix - markLen;
    if (name.compare(at, markLen, mark) != 0) return std::nullopt;
    if (!validSuffix(kind, std::string_view(name).substr(name.size() - kSuffix))) return std::nullopt;
    return name.substr(1, at - 1);
}

}  // namespace

// The mount's form is undone before the share's form is written, so a name it already escaped is
// not escaped twice.
std::string ShareName(std::string_view localName) { return shareForm(standardForm(decode(localName))); }

std::string SharePath(std::string_view localPath) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = localPath.find('/', start);
        // Each slash-separated part is mapped on its own, so slashes pass through; "a//b" keeps
        // its empty part.
        out += ShareName(localPath.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        out.push_back('/');
        start = end + 1;
    }
}

std::string CutAtCharacter(std::string_view s, std::size_t maxBytes) {
    if (s.size() <= maxBytes) return std::string(s);
    std::size_t at = 0;
    // Decoding keeps the byte count exact: each well-formed sequence has the length its code point
    // implies, and a stray byte counts as 1; e.g. "aé" cut to 2 gives "a".
    for (const Ch& c : decode(s)) {
        std::size_t len = 1;
        if (c.cp >= 0x10000) len = 4;
        else if (c.cp >= 0x800) len = 3;
        else if (c.cp >= 0x80) len = 2;
        if (at + len > maxBytes) break;
        at += len;
    }
    return std::string(s.substr(0, at));
}

std::string TemporaryName(const std::string& name, uint64_t random) {
    // The cut keeps the result at 1 + 200 + 9 + 12 = 222 bytes at most.
    return "." + CutAtCharacter(name, kMaxTempBase) + kTempMark + suffix('t', random);
}

bool IsTemporaryFileName(const std::string& name) {
    // The reserved form has no leading dot and no name of its own: "NUL", the mark and an 'n'
    // suffix, checked at fixed offsets.
    if (name.size() == 3 + sizeof kTempMark - 1 + kSuffix && name.compare(0, 3, "NUL") == 0 &&
        name.compare(3, sizeof kTempMark - 1, kTempMark) == 0)
        return validSuffix('n', std::string_view(name).substr(name.size() - kSuffix));
    return base(name, kTempMark, sizeof kTempMark - 1, 't').has_value();
}

bool IsTemporaryNameOf(const std::string& temp, const std::string& name) {
    const auto b = base(temp, kTempMark, sizeof kTempMark - 1, 't');
    // The name is cut as TemporaryName cuts it, so a name over 200 bytes still matches its
    // temporary name.
    return b && !name.empty() && *b == CutAtCharacter(name, kMaxTempBase);
}

std::string AsideName(const std::string& name, uint64_t random) {
    // 1 + 229 + 13 + 12 makes 255 bytes, the share's limit; a longer or empty name gets an empty
    // answer.
    if (name.empty() || name.size() > kMaxAsideBase) return {};
    return "." + name + kAsideMark + suffix('o', random);
}

std::optional<std::string> AsideTarget(const std::string& name) {
    auto b = base(name, kAsideMark, sizeof kAsideMark - 1, 'o');
    // A base holding '/' or equal to "." or ".." is refused, so putting it back can only name an
    // entry of the aside file's own folder.
    if (!b || b->find('/') != std::string::npos || *b == "." || *b == "..") return std::nullopt;
    return b;
}

// The mark starts with a dot, so the folder is hidden even without a leading "." of its own.
std::string AsideFolderName(uint64_t random) { return kAsideMark + suffix('f', random); }

bool IsAsideFolderName(const std::string& name) {
    const std::size_t mark = sizeof kAsideMark - 1;
    return name.size() == mark + kSuffix && name.compare(0, mark, kAsideMark) == 0 &&
           validSuffix('f', std::string_view(name).substr(mark));
}

// IsReservedName holds for this name, since its base before the first dot is "NUL".
std::string ReservedTemporaryName(uint64_t random) { return "NUL" + std::string(kTempMark) + suffix('n', random); }

bool MayBeShortName(std::string_view n) {
    const std::size_t dot = n.find('.');
    const std::size_t baseLen = dot == std::string_view::npos ? n.size() : dot;
    // The base must be 1 to 8 bytes; a name starting with '.' has a zero-length base and fails. If
    // there is a dot, the extension must be 1 to 3 bytes.
    if (baseLen < 1 || baseLen > 8) return false;
    if (dot != std::string_view::npos && (n.size() - dot - 1 < 1 || n.size() - dot - 1 > 3)) return false;
    // A server's short name ends its base in '~' and a letter or digit of
    // its own (a count, or a piece of a hash): a '~' that ends the base, or
    // that only another '~' follows, is no server's.
    bool tilded = false;
    // The tilde must be followed, inside the base, by an ASCII letter or digit; e.g.
    // "PROGRA~1.TXT" passes, but "AB~" and "A~~" do not.
    for (std::size_t i = 0; i + 1 < baseLen && !tilded; ++i)
        tilded = n[i] == '~' && std::isalnum(static_cast<unsigned char>(n[i + 1])) && static_cast<unsigned char>(n[i + 1]) < 0x80;
    if (!tilded) return false;
    for (std::size_t i = 0; i < n.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(n[i]);
        if (c <= 0x20 || c >= 0x7f || (c == '.' && i != dot)) return false;
    }
    return true;
}

bool MayBeMadeShortName(std::string_view n) {
    const std::size_t dot = n.find('.');
    // A base of exactly eight bytes is required: "PROGRA~1" qualifies, "AB~1.TXT" does not.
    return MayBeShortName(n) && (dot == std::string_view::npos ? n.size() : dot) == 8;
}

bool NeedsShortName(std::string_view n) {
    // A reserved name needs an alias even when its shape is a valid 8.3 name, e.g. "aux.txt".
    if (IsReservedName(n)) return true;
    const std::size_t dot = n.find('.');
    const std::size_t baseLen = dot == std::string_view::npos ? n.size() : dot;
    if (baseLen < 1 || baseLen > 8) return true;
    if (dot != std::string_view::npos && (n.size() - dot - 1 < 1 || n.size() - dot - 1 > 3)) return true;
    for (std::size_t i = 0; i < n.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(n[i]);
        if (c <= 0x20 || c >= 0x7f || (c == '.' && i != dot)) return true;
        // Lower case does not count here, so "readme.txt" needs none, while "a b", "a.b.c" and
        // "file.html" do.
        if (std::string_view("\"*+,/:;<=>?[\\]|").find(static_cast<char>(c)) != std::string_view::npos) return true;
    }
    return false;
}

bool IsReservedName(std::string_view n) {
    const std::size_t dot = n.find('.');
    // Only the part before the first dot counts, compared in upper case: "com3.log" gives "COM3".
    std::string b(n.substr(0, dot));
    for (char& c : b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (b == "CON" || b == "PRN" || b == "AUX" || b == "NUL") return true;
    // Only COM1..COM9 and LPT1..LPT9: "COM0" and "COM10" are not reserved.
    return b.size() == 4 && (b.compare(0, 3, "COM") == 0 || b.compare(0, 3, "LPT") == 0) && b[3] >= '1' &&
           b[3] <= '9';
}

std::string ProbeFolderName(uint64_t random) { return kProbeMark + suffix('p', random); }

bool IsProbeFolderName(const std::string& name) {
    const std::size_t mark = sizeof kProbeMark - 1;
    return name.size() == mark + kSuffix && name.compare(0, mark, kProbeMark) == 0 &&
           validSuffix('p', std::string_view(name).substr(mark));
}

bool ValidSharePath(const std::string& path) {
    // With no slash at either end, an empty part can only come from "//" inside the path, which
    // the loop rejects.
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    // The loop runs past the last slash once; the final part ends at path.size(), and start then
    // exceeds it.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.size() > kMaxShareName || part.back() == ' ' ||
            part.back() == '.')
            return false;
        start = end + 1;
    }
    for (const Ch& c : decode(path)) {
        // Code points from 0x20 up, including DEL, are allowed.
        if (c.cp < 0x20) return false;  // also a byte that is not UTF-8 (DEL is stored as it is)
        switch (c.cp) {
        case ':': case '*': case '?': case '"': case '<': case '>': case '|': case '\\':
            return false;
        default:
            break;
        }
    }
    return true;
}

bool SharePathTooLong(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        // Part length is counted in bytes; an empty path gives one empty part and so answers
        // false.
        if (end - start > kMaxShareName) return true;
        start = end + 1;
    }
    return false;
}

std::string UrlEncodePath(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // Unreserved characters and '/' pass unchanged; every other byte becomes %XX in capitals,
        // e.g. a space gives "%20" and "é" gives "%C3%A9".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace backup::sharewire
