// The catch-all of every COM method: no exception crosses the ABI.
#pragma once

#include <windows.h>

#include <new>

namespace orvalis {

// Call only from inside a catch block.
inline HRESULT hresultFromCaughtException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace orvalis
