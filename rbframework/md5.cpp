/*
 * Hashes the given bytes with Qt's QCryptographicHash MD5 and returns the 16 raw digest bytes, not
 * hex text.
 */
#include "rbframework/md5.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace rb {

std::string MD5(const std::string& bytes) {
    QByteArray d = QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                            QCryptographicHash::Md5);
    return std::string(d.constData(), static_cast<std::size_t>(d.size()));
}

} // namespace rb
