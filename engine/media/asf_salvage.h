#pragma once
// An ASF file whose writing stopped part way (a full disk, a size limit, a failing drive) holds a
// header written at its start, whole data packets, perhaps a piece of one, and no index; its
// header still says it holds nothing. Salvaging cuts it back to its last whole data packet and
// writes into the header what it now holds: its size, its packets and its duration, which is
// where its last whole frame ends. A player then plays it to there, and every frame in it
// decodes: a frame that the cut left incomplete is dropped by readers, as its data is not all
// there.
#include <QString>

#include <cstdint>

namespace tw::engine {

// Salvages the ASF file at `path` in place; returns the milliseconds it holds now, 0 when nothing
// of it could be kept (no whole header, no whole frame).
std::int64_t salvageAsf(const QString& path);

} // namespace tw::engine
