#pragma once

#include <QString>

namespace skiv {

// The daemon colours its level names with ANSI sequences; the log view shows
// plain text. Removes every ESC "[" digits-and-semicolons letter sequence.
QString stripAnsiColors(const QString& text);

}  // namespace skiv
