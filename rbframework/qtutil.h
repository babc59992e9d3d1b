#pragma once
// Conversions between the framework's UTF-8 texts and Qt's.
#include <QColor>
#include <QString>

#include <cstdint>
#include <string>

namespace rb {

inline QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
inline std::string ss(const QString& s) { return s.toUtf8().toStdString(); }
inline QColor qcolor(uint32_t rgb) { return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

} // namespace rb
