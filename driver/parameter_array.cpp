/*
 * Reads and writes the elements of a call's parameter array as UTF-8 text, booleans and integers.
 * A successful require comes before any element access: it checks the array's shape and records
 * the lower bound that text and put add to each index. The typed writers build a local VARIANT and
 * hand it to put, which gives it up in every case.
 */
#include "driver/parameter_array.h"

#include "com/unique_bstr.h"
#include "com/unique_variant.h"

namespace orvalis {

std::string utf8FromWide(std::wstring_view text) {
    if (text.empty()) return {};
    // The first call only measures. With an explicit length no terminating null is counted: one
    // Cyrillic letter gives size 2, exactly the bytes the second call writes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::wstring wideFromUtf8(std::string_view text) {
    if (text.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

BSTR bstrFromUtf8(std::string_view text) {
    const std::wstring wide = wideFromUtf8(text);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

ParameterArray::ParameterArray(SAFEARRAY** params) noexcept {
    // The pointer is borrowed; nothing here destroys the array.
    if (params) m_array = *params;
}

HRESULT ParameterArray::require(long count) noexcept {
    // A method without parameters may come with a null array, so nothing is checked and no element
    // may be touched afterwards.
    if (count == 0) return S_OK;
    if (!m_array || SafeArrayGetDim(m_array) != 1) return E_INVALIDARG;
    VARTYPE type = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(m_array, &type)) || type != VT_VARIANT) return E_INVALIDARG;
    LONG lower = 0;
    LONG upper = -1;
    if (FAILED(SafeArrayGetLBound(m_array, 1, &lower)) || FAILED(SafeArrayGetUBound(m_array, 1, &upper)))
        return E_INVALIDARG;
    // Bounds 0 to 6 give 7 elements. The sum is done in 64 bits because extreme bounds would
    // overflow a 32-bit LONG.
    if (static_cast<long long>(upper) - lower + 1 < count) return E_INVALIDARG;
    m_lower = lower;
    return S_OK;
}

HRESULT ParameterArray::text(long index, std::string& out) const {
    out.clear();
    LONG at = m_lower + index;
    UniqueVariant element;
    HRESULT hr = SafeArrayGetElement(m_array, &at, element.get());
    if (FAILED(hr)) return hr;
    UniqueVariant value;
    // Follows a VT_BYREF element to its value, so the switch sees the plain type.
    hr = VariantCopyInd(value.get(), element.get());
    if (FAILED(hr)) return hr;
    switch (V_VT(value.get())) {
    case VT_EMPTY:
    case VT_NULL: return S_OK;
    case VT_BSTR: out = utf8FromWide(bstrText(V_BSTR(value.get()))); return S_OK;
    // Handled before the general conversion, which would turn a boolean into "-1" or "0".
    case VT_BOOL: out = V_BOOL(value.get()) != VARIANT_FALSE ? "true" : "false"; return S_OK;
    default: break;
    }
    UniqueVariant converted;
    hr = VariantChangeTypeEx(converted.get(), value.get(), LOCALE_INVARIANT, 0, VT_BSTR);
    if (FAILED(hr)) return hr;
    out = utf8FromWide(bstrText(V_BSTR(converted.get())));
    return S_OK;
}

HRESULT ParameterArray::put(long index, VARIANT& value) noexcept {
    LONG at = m_lower + index;
    // SafeArrayPutElement copies the value and clears what the element held.
    const HRESULT hr = SafeArrayPutElement(m_array, &at, &value);
    // Runs after success and failure alike, so callers of put have nothing left to free.
    VariantClear(&value);
    return hr;
}

HRESULT ParameterArray::putText(long index, std::string_view text) noexcept try {
    VARIANT value;
    VariantInit(&value);
    V_VT(&value) = VT_BSTR;
    V_BSTR(&value) = bstrFromUtf8(text);
    // Null can only mean a failed allocation: empty text still yields a BSTR of length zero.
    if (!V_BSTR(&value)) return E_OUTOFMEMORY;
    return put(index, value);
} catch (...) {
    return E_OUTOFMEMORY;
}

HRESULT ParameterArray::putBool(long index, bool flag) noexcept {
    VARIANT value;
    VariantInit(&value);
    V_VT(&value) = VT_BOOL;
    V_BOOL(&value) = flag ? VARIANT_TRUE : VARIANT_FALSE;
    return put(index, value);
}

HRESULT ParameterArray::putLong(long index, long number) noexcept {
    VARIANT value;
    VariantInit(&value);
    V_VT(&value) = VT_I4;
    V_I4(&value) = number;
    return put(index, value);
}

}  // namespace orvalis
