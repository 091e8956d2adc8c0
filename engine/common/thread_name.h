#pragma once
// Names the calling thread as top, perf and debuggers show it (at most 15 characters). The
// threads FFmpeg starts from it, a decoder's frame threads say, take the same name.
#include <pthread.h>

namespace tw::engine {

inline void nameThread(const char* name) noexcept
{
    pthread_setname_np(pthread_self(), name);
}

} // namespace tw::engine
