#pragma once
// The handlers' error mode: "from here on, a step that fails is skipped and the next step runs".
#include <exception>
#include <utility>

namespace tw {

// Runs one step of a handler; a failure of that step is dropped and the handler goes on.
template <class Step> void skipOnError(Step&& step) noexcept
{
    try {
        std::forward<Step>(step)();
    } catch (const std::exception&) {
    }
}

} // namespace tw
