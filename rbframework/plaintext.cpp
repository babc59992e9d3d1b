#include "rbframework/plaintext.h"

#include <QTextDocument>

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

namespace {
// A chance to break the line that shows nothing (the zero-width space).
constexpr char16_t kBreakChance = 0x200B;
// The most characters of a run without a blank or a break chance.
constexpr int kLongestRun = 24;
} // namespace

QString WrappedToolTip(const QString& text) {
    if (text.isEmpty()) return {};
    const QString one = OneLine(text);
    QString broken;
    broken.reserve(one.size() + one.size() / 8);
    int run = 0;
    for (qsizetype i = 0; i < one.size(); ++i) {
        const QChar ch = one[i];
        broken += ch;
        if (ch.isSpace()) {
            run = 0;
            continue;
        }
        ++run;
        // Never inside a character: between the two halves of one outside
        // the BMP, or before a combining mark.
        if (i + 1 == one.size() || ch.isHighSurrogate() || one[i + 1].isMark()) continue;
        if (ch == QLatin1Char('/') || ch == QLatin1Char('\\') || run >= kLongestRun) {
            broken += QChar(kBreakChance);
            run = 0;
        }
    }
    // Blanks kept as they stand, lines wrapped at blanks and break chances.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + broken.toHtmlEscaped() + QStringLiteral("</p>");
}

QString ToolTipPlainText(const QString& toolTip) {
    QTextDocument doc;
    doc.setHtml(toolTip);
    QString plain = doc.toPlainText();
    plain.remove(QChar(kBreakChance));
    return plain;
}

} // namespace rb
