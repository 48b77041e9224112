// Owning BSTR, freed with SysFreeString.
#pragma once

// oleauto.h relies on the Windows base types being declared first.
#include <windows.h>
#include <oleauto.h>

#include <string_view>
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

// A new BSTR with the whole text of source, embedded NULs included; a null
// BSTR stays null. E_OUTOFMEMORY when the copy cannot be allocated.
inline HRESULT copyBstr(BSTR source, UniqueBstr& copy) noexcept {
    copy.reset();
    if (!source) return S_OK;
    copy.reset(SysAllocStringLen(source, SysStringLen(source)));
    return copy.get() ? S_OK : E_OUTOFMEMORY;
}

// The text of a BSTR by its stored length; a null BSTR is the empty string.
inline std::wstring_view bstrText(BSTR text) noexcept {
    return text ? std::wstring_view(text, SysStringLen(text)) : std::wstring_view{};
}

}  // namespace orvalis
