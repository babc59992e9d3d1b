#include "rbframework/plaintext.h"

namespace rb {

bool IsLineControl(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029;
}

std::string OneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += IsLineControl(b) ? ' ' : static_cast<char>(b);
            ++i;
            continue;
        }
        // A well-formed two- or three-byte sequence may be a C1 control or a
        // line or paragraph separator; everything else is copied as it is.
        if (b == 0xC2 && i + 1 < n) {
            const auto c = static_cast<unsigned char>(text[i + 1]);
            if (c >= 0x80 && c < 0xA0) {
                out += ' ';
                i += 2;
                continue;
            }
        }
        if (b == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            const auto c = static_cast<unsigned char>(text[i + 2]);
            if (c == 0xA8 || c == 0xA9) {
                out += ' ';
                i += 3;
                continue;
            }
        }
        out += static_cast<char>(b);
        ++i;
    }
    return out;
}

QString OneLine(const QString& text) {
    QString out = text;
    for (QChar& ch : out)
        if (IsLineControl(ch.unicode())) ch = QLatin1Char(' ');
    return out;
}

} // namespace rb
