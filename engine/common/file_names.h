#pragma once
// File names as the system hands them over: bytes, most often UTF-8 but not always (a Latin-1
// "café" from an old disk). A byte that is not part of valid UTF-8 travels in a QString as a lone
// surrogate, U+DC00 plus the byte, so that every name comes back to the same bytes. Qt's own file
// classes would turn such a byte into U+FFFD and lose the file: every name that reaches the
// system goes through fileNameBytes().
#include <QByteArray>
#include <QString>

namespace tw::engine {

QString fileNameFromBytes(const QByteArray& bytes);
QByteArray fileNameBytes(const QString& name);

// A name as messages show it: an invalid byte as "\xE9", a control character as "\x1B", so that
// nothing in a name can move the terminal's cursor or change its colours.
QString readableName(const QString& name);

} // namespace tw::engine
