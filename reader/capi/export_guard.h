// The one catch-all at the C boundary: every exported function runs its body
// through guardExport, so nothing thrown reaches the host; an exception
// reads as the export's own failure result.
#pragma once

#include <utility>

namespace tavoro {

template <typename Result, typename Body>
Result guardExport(Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failure;
    }
}

// For the exports that return nothing.
template <typename Body>
void guardExport(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
    }
}

}  // namespace tavoro
