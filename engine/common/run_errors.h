#pragma once
// How the engine words its failures: the file concerned in quotes, and the one message that a
// failure on any thread of a run leaves behind.
#include "engine/common/file_names.h"
#include "engine/encoder.h"

#include <new>

namespace tw::engine {

// Quoted and readable, whatever bytes the name holds.
inline QString quoted(const QString& path)
{
    return QStringLiteral("\"%1\"").arg(readableName(path));
}

// Runs one thread's body of a run; a failure there reaches `fail` as the message that ends the
// run. `sourceNames` names the sources for failures that do not name a file themselves.
template <class Body, class Fail>
void runGuarded(const QString& sourceNames, Fail&& fail, Body&& body) noexcept
{
    try {
        body();
    } catch (const EngineError& error) {
        fail(error.message());
    } catch (const std::bad_alloc&) {
        fail(QStringLiteral("Not enough memory to encode %1").arg(sourceNames));
    } catch (const std::exception& error) {
        fail(QStringLiteral("Encoding %1 failed: %2").arg(sourceNames, QString::fromLocal8Bit(error.what())));
    }
}

} // namespace tw::engine
