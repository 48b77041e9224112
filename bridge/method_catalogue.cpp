#include "bridge/method_catalogue.h"

#include "com/unique_bstr.h"
#include "com/unique_variant.h"
#include "com/module_lock.h"

#include <array>

#ifndef ORVALIS_DOWNLOAD_PAGE
#error "ORVALIS_DOWNLOAD_PAGE is set by the build"
#endif

namespace orvalis {

namespace {

// String id of method i is firstNameId + i: "EnglishName,RussianName".
constexpr UINT firstNameId = 101;

constexpr std::array<long, MethodCatalogue::methodCount> parameterCounts = {
    0,  // GetVersion
    7,  // GetDescription
    1,  // GetLastError
    1,  // GetParameters
    2,  // SetParameter
    1,  // Open
    1,  // Close
    2,  // DeviceTest
    1,  // GetAdditionalActions
    1,  // DoAdditionalAction
    3,  // UploadTable
    2,  // DownloadTable
    1,  // ClearTable
};

constexpr long getVersionIndex = 0;
constexpr long getDescriptionIndex = 1;
constexpr long descriptionElementCount = 7;

constexpr wchar_t driverVersion[] = L"1.2.33";
constexpr wchar_t displayNameEnglish[] = L"Orvalis: RFID readers";
constexpr wchar_t displayNameRussian[] = L"Орвалис: RFID-считыватели";
constexpr wchar_t descriptionEnglish[] =
    L"Driver for connection RFID reader to the «1C:Enterprise» system";
constexpr wchar_t descriptionRussian[] =
    L"Драйвер для подключения RFID считывателя к системе «1С:Предприятие»";
constexpr wchar_t equipmentType[] = L"СчитывательRFID";
constexpr long driverInterfaceRevision = 1006;
// A build that names no page says so where the platform shows the address,
// rather than pointing the administrator at a page that does not exist.
constexpr const wchar_t* downloadAddress =
    sizeof(ORVALIS_DOWNLOAD_PAGE) > 1
        ? L"" ORVALIS_DOWNLOAD_PAGE
        : L"no download address was set when this driver was built (ORVALIS_DOWNLOAD_PAGE); "
          L"get the driver implementation component from its supplier";

bool inCatalogue(long index) { return index >= 0 && index < MethodCatalogue::methodCount; }

std::wstring_view nameEntry(long index) {
    // A zero buffer length makes LoadStringW hand out a pointer into the
    // resource itself, so no length limit and no copy.
    const wchar_t* text = nullptr;
    const int length = LoadStringW(moduleInstance(), firstNameId + static_cast<UINT>(index),
                                   reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || !text) return {};
    return {text, static_cast<std::size_t>(length)};
}

void setString(VARIANT* value, const wchar_t* text) {
    V_VT(value) = VT_BSTR;
    V_BSTR(value) = SysAllocString(text);
}

void setBool(VARIANT* value, bool flag) {
    V_VT(value) = VT_BOOL;
    V_BOOL(value) = flag ? VARIANT_TRUE : VARIANT_FALSE;
}

// The platform passes a vector of seven VARIANTs because GetNParams says 7;
// anything else is refused before a single element is written (a put into
// an array of another element type would read our VARIANT as that type).
bool holdsDescription(SAFEARRAY* params) {
    VARTYPE elementType = VT_EMPTY;
    LONG lower = 0;
    LONG upper = -1;
    return params && SafeArrayGetDim(params) == 1 &&
           SUCCEEDED(SafeArrayGetVartype(params, &elementType)) && elementType == VT_VARIANT &&
           SUCCEEDED(SafeArrayGetLBound(params, 1, &lower)) &&
           SUCCEEDED(SafeArrayGetUBound(params, 1, &upper)) && lower <= 0 &&
           upper >= descriptionElementCount - 1;
}

HRESULT writeDescription(SAFEARRAY** params, bool russian) {
    if (!params || !holdsDescription(*params)) return E_INVALIDARG;

    std::array<UniqueVariant, descriptionElementCount> elements;
    setString(elements[0].get(), russian ? displayNameRussian : displayNameEnglish);
    setString(elements[1].get(), russian ? descriptionRussian : descriptionEnglish);
    setString(elements[2].get(), equipmentType);
    V_VT(elements[3].get()) = VT_I4;
    V_I4(elements[3].get()) = driverInterfaceRevision;
    setBool(elements[4].get(), true);
    setBool(elements[5].get(), false);
    setString(elements[6].get(), downloadAddress);
    for (int i : {0, 1, 2, 6})
        if (!V_BSTR(elements[i].get())) return E_OUTOFMEMORY;

    for (LONG i = 0; i < descriptionElementCount; ++i) {
        // Copies into the platform's element, clearing what it held.
        const HRESULT hr = SafeArrayPutElement(*params, &i, elements[i].get());
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace

std::wstring_view MethodCatalogue::methodName(long index, long alias) noexcept {
    if (!inCatalogue(index)) return {};
    const std::wstring_view entry = nameEntry(index);
    const std::size_t comma = entry.find(L',');
    if (comma == std::wstring_view::npos) return alias == 0 || alias == 1 ? entry : std::wstring_view{};
    if (alias == 0) return entry.substr(0, comma);
    if (alias == 1) return entry.substr(comma + 1);
    return {};
}

HRESULT MethodCatalogue::FindMethod(BSTR name, long* index) noexcept {
    *index = -1;
    const std::wstring_view wanted = bstrText(name);
    for (long i = 0; i < methodCount; ++i) {
        if (wanted == methodName(i, 0) || wanted == methodName(i, 1)) {
            *index = i;
            return S_OK;
        }
    }
    return S_FALSE;
}

HRESULT MethodCatalogue::GetMethodName(long index, long alias, BSTR* name) noexcept {
    const std::wstring_view text = methodName(index, alias);
    BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!copy) return E_OUTOFMEMORY;
    *name = copy;
    return inCatalogue(index) ? S_OK : S_FALSE;
}

HRESULT MethodCatalogue::GetNParams(long index, long* count) noexcept {
    if (!inCatalogue(index)) {
        *count = 0;
        return S_FALSE;
    }
    *count = parameterCounts[static_cast<std::size_t>(index)];
    return S_OK;
}

HRESULT MethodCatalogue::HasRetVal(long index, BOOL* hasValue) noexcept {
    if (!inCatalogue(index)) return S_FALSE;
    *hasValue = TRUE;  // every method of the driver returns a value
    return S_OK;
}

HRESULT MethodCatalogue::CallAsProc(long index) noexcept {
    return inCatalogue(index) ? S_OK : S_FALSE;
}

HRESULT MethodCatalogue::CallAsFunc(long index, VARIANT* result, SAFEARRAY** params,
                                    bool russian) noexcept {
    if (index == getDescriptionIndex) {
        const HRESULT hr = writeDescription(params, russian);
        if (FAILED(hr)) return hr;
        VariantInit(result);
        setBool(result, true);
        return S_OK;
    }
    VariantInit(result);
    if (index == getVersionIndex) {
        setString(result, driverVersion);
        if (!V_BSTR(result)) {
            VariantInit(result);
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

}  // namespace orvalis
