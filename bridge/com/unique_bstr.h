// Owning BSTR, freed with SysFreeString.
#pragma once

#include <oleauto.h>

#include <utility>

namespace orvalis {

class UniqueBstr {
public:
    UniqueBstr() noexcept = default;
    explicit UniqueBstr(BSTR owned) noexcept : m_value(owned) {}
    UniqueBstr(UniqueBstr&& other) noexcept : m_value(other.release()) {}
    UniqueBstr& operator=(UniqueBstr&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;
    ~UniqueBstr() { reset(); }

    BSTR get() const noexcept { return m_value; }
    BSTR release() noexcept { return std::exchange(m_value, nullptr); }
    void reset(BSTR owned = nullptr) noexcept { SysFreeString(std::exchange(m_value, owned)); }

private:
    BSTR m_value = nullptr;
};

// A new BSTR with the text of a NUL-terminated string; a null string stays
// null. E_OUTOFMEMORY when the copy cannot be allocated.
inline HRESULT copyString(const OLECHAR* source, UniqueBstr& copy) noexcept {
    copy.reset();
    if (!source) return S_OK;
    copy.reset(SysAllocString(source));
    return copy.get() ? S_OK : E_OUTOFMEMORY;
}

}  // namespace orvalis
