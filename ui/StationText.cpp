/*
 * Turns station bytes into display text, one Latin-1 character per byte, with carriage returns and
 * line feeds shown as spaces.
 */
#include "ui/StationText.h"

#include <cstring>

namespace kestrel {

QString StationText(std::string_view text) {
    QString shown = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    for (QChar& c : shown) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) c = QLatin1Char(' ');
    }
    return shown;
}

QString StationFieldText(const char* field, std::size_t fieldSize) {
    // A field with no zero byte is used whole, so reading never passes fieldSize.
    const void* end = std::memchr(field, 0, fieldSize);
    const std::size_t length =
        end ? static_cast<std::size_t>(static_cast<const char*>(end) - field) : fieldSize;
    return StationText(std::string_view(field, length));
}

} // namespace kestrel
