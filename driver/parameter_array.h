// The platform's parameters of one call: a one-dimensional SAFEARRAY of
// VARIANTs that belongs to the platform; out parameters are written back
// into it in place. And the text conversions between BSTRs and the UTF-8
// of the driver's own code.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <string_view>

namespace orvalis {

std::string utf8FromWide(std::wstring_view text);
std::wstring wideFromUtf8(std::string_view text);
// A new BSTR, or null when it cannot be allocated.
BSTR bstrFromUtf8(std::string_view text);

class ParameterArray {
public:
    explicit ParameterArray(SAFEARRAY** params) noexcept;

    // E_INVALIDARG unless the array is a vector of VARIANTs with at least
    // `count` elements: the platform passes as many as GetNParams says.
    HRESULT require(long count) noexcept;

    // Element i as text: strings as they are, booleans "true"/"false",
    // numbers in invariant notation ("6000", "2.5"), empty as "".
    HRESULT text(long index, std::string& out) const;

    HRESULT putText(long index, std::string_view text) noexcept;
    HRESULT putBool(long index, bool value) noexcept;
    HRESULT putLong(long index, long value) noexcept;

private:
    HRESULT put(long index, VARIANT& value) noexcept;
    SAFEARRAY* m_array = nullptr;
    LONG m_lower = 0;
};

}  // namespace orvalis
