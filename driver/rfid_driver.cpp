/*
 * Turns the platform's COM calls into calls on the driver session. FindMethod maps a name to an
 * index in methodTable, and that index selects the method in the later calls. CallAsProc and
 * CallAsFunc both end in call, which checks index and array, reads the inputs, runs the session,
 * writes outputs back into the array and puts the return value in result. Init sets up the event
 * path, in which the event window calls raise and raise calls the platform; disconnect takes it
 * down and is shared by Init, Done and finalRelease.
 */
#include "driver/rfid_driver.h"

#include "com/creatable_object.h"
#include "com/hresult_from_exception.h"
#include "com/unique_bstr.h"
#include "com/unique_variant.h"
#include "driver/core/gs1_columns.h"
#include "driver/core/method_table.h"
#include "driver/parameter_array.h"
#include "tavoro_version.h"

#ifndef ORVALIS_DOWNLOAD_PAGE
#error "ORVALIS_DOWNLOAD_PAGE is set by the build"
#endif

namespace orvalis {

namespace {

using driver::Method;
using driver::methodTable;

// GetIDsOfNames hands out this id, and Invoke accepts no other.
constexpr DISPID setLocaleMember = 1013;
constexpr wchar_t setLocaleName[] = L"SetLocale";
constexpr wchar_t extensionName[] = L"Orvalis.RfidDriver";
constexpr wchar_t eventSource[] = L"Orvalis.TagPort";
constexpr long getInfoVersion = 2000;
// The platform keeps this many external events for the 1C code; a field of
// tags arriving at once must not overflow it.
constexpr long eventBufferDepth = 1024;

// sizeof of a literal counts its terminating null, so a size above 1 means there is at least one
// character of address.
constexpr const char* downloadAddress =
    sizeof(ORVALIS_DOWNLOAD_PAGE) > 1
        ? ORVALIS_DOWNLOAD_PAGE
        : "no download address was set when this driver was built (ORVALIS_DOWNLOAD_PAGE)";

// Indexes come from the caller, so each use of methodTable[index] is preceded by this test. A
// negative index, FindMethod's answer for an unknown name, fails it.
bool validMethod(long index) { return index >= 0 && index < static_cast<long>(methodTable.size()); }

// Overwrites the VARIANT without freeing what it held, so result must arrive empty.
HRESULT putVariantBool(VARIANT* result, bool value) {
    V_VT(result) = VT_BOOL;
    V_BOOL(result) = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT putVariantText(VARIANT* result, std::string_view text) {
    BSTR value = bstrFromUtf8(text);
    // The type is set only after the allocation succeeded; on failure result stays as it came,
    // never a VT_BSTR without its string.
    if (!value) return E_OUTOFMEMORY;
    V_VT(result) = VT_BSTR;
    V_BSTR(result) = value;
    return S_OK;
}

}  // namespace

// The function is noexcept, so an exception while the object is being built, such as a failed
// allocation of the relay, must become an HRESULT here.
HRESULT createRfidDriver(REFIID iid, void** out) noexcept try {
    return createComObject<CreatableObject<CRfidDriver>>(iid, out);
} catch (...) {
    return hresultFromCaughtException();
}

// Both dispatch ids are answered through the IRfidDriver base, so they yield the same pointer. The
// bound is repeated in the header and must grow with the table.
const InterfaceEntry CRfidDriver::interfaceMap[4] = {
    {&IID_IRfidDriver, &interfaceOf<CRfidDriver, IRfidDriver>},
    {&IID_IDispatch, &interfaceOf<CRfidDriver, IRfidDriver>},
    {&IID_ILanguageExtender, &interfaceOf<CRfidDriver, IDriverLanguageExtender>},
    {&IID_IInitDone, &interfaceOf<CRfidDriver, IInitDone>},
};

// The session receives the relay, so m_relay has to stay declared before m_session: members are
// initialised in declaration order. The same relay serves every window that a later Init creates.
CRfidDriver::CRfidDriver()
    : m_relay(std::make_shared<EventRelay>()), m_session(m_relay, driver::DriverCodecs{driver::gs1Decoder(), driver::sgtin96Encoder()}) {}

void CRfidDriver::finalRelease() noexcept { disconnect(); }

// Devices first: once they are closed no reader thread posts any more.
void CRfidDriver::disconnect() noexcept {
    m_session.closeAll();
    // The window goes before the event interface, because its callback reaches that interface
    // through raise.
    m_eventWindow.reset();
    m_asyncEvent.reset();
}

void CRfidDriver::raise(const driver::DriverEvent& event) {
    // Null before Init, after disconnect, and when the connection offers no IAsyncEvent.
    if (!m_asyncEvent) return;
    UniqueBstr source(SysAllocString(eventSource));
    UniqueBstr message(bstrFromUtf8(event.message));
    UniqueBstr data(bstrFromUtf8(event.data));
    // If one string could not be allocated, the whole event is dropped; there is no caller to
    // report it to.
    if (!source.get() || !message.get() || !data.get()) return;
    m_asyncEvent->ExternalEvent(source.get(), message.get(), data.get());
}

// IDispatch

HRESULT CRfidDriver::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT CRfidDriver::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    // GetTypeInfoCount reports zero, so every index is out of range.
    return DISP_E_BADINDEX;
}

HRESULT CRfidDriver::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!names || !ids) return E_POINTER;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
        // names[0] is the member and the rest are parameter names, which are not offered. Asking
        // for "setlocale" and "x" gives 1013 and DISPID_UNKNOWN, and the call returns
        // DISP_E_UNKNOWNNAME.
        const bool known = i == 0 && names[i] && lstrcmpiW(names[i], setLocaleName) == 0;
        ids[i] = known ? setLocaleMember : DISPID_UNKNOWN;
        if (!known) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT CRfidDriver::Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                            EXCEPINFO*, UINT* argumentError) try {
    if (member != setLocaleMember) return DISP_E_MEMBERNOTFOUND;
    // Tests the bit instead of comparing for equality, since callers may combine the method flag
    // with property-get.
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    if (!params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    UniqueVariant locale;
    // Accepts anything convertible to text. The conversion goes into a separate VARIANT, so the
    // caller's argument stays unchanged.
    const HRESULT hr = VariantChangeType(locale.get(), &params->rgvarg[0], 0, VT_BSTR);
    if (FAILED(hr)) {
        // The position in rgvarg of the only argument.
        if (argumentError) *argumentError = 0;
        return DISP_E_TYPEMISMATCH;
    }
    m_session.setLocale(utf8FromWide(bstrText(V_BSTR(locale.get()))));
    if (result) VariantInit(result);
    return S_OK;
} catch (...) {
    return hresultFromCaughtException();
}

// IInitDone

HRESULT CRfidDriver::Init(IDispatch* connection) try {
    if (!connection) return E_FAIL;
    // A repeated Init without Done starts from a clean state: devices closed, old window and event
    // interface gone.
    disconnect();
    // A connection without IAsyncEvent still gets a working driver, without events.
    if (SUCCEEDED(connection->QueryInterface(IID_IAsyncEvent, m_asyncEvent.put_void())) && m_asyncEvent) {
        m_asyncEvent->SetEventBufferDepth(eventBufferDepth);
        // The callback keeps a bare this. That holds because this object owns the window and
        // disconnect drops it.
        m_eventWindow = EventWindow::create(m_relay, [this](const driver::DriverEvent& event) { raise(event); });
        if (!m_eventWindow) {
            m_asyncEvent.reset();
            return HRESULT_FROM_WIN32(GetLastError());
        }
    }
    return S_OK;
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CRfidDriver::Done() try {
    disconnect();
    return S_OK;
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CRfidDriver::GetInfo(SAFEARRAY** info) try {
    // The caller supplies the array as well as the pointer to it; only the element at index 0 is
    // filled.
    if (!info || !*info) return E_POINTER;
    VARIANT version;
    VariantInit(&version);
    V_VT(&version) = VT_I4;
    V_I4(&version) = getInfoVersion;
    LONG first = 0;
    return SafeArrayPutElement(*info, &first, &version);
} catch (...) {
    return hresultFromCaughtException();
}

// ILanguageExtender

HRESULT CRfidDriver::RegisterExtensionAs(BSTR* name) {
    if (!name) return E_POINTER;
    *name = SysAllocString(extensionName);
    return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT CRfidDriver::GetNProps(long* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT CRfidDriver::FindProp(BSTR, long* index) {
    if (!index) return E_POINTER;
    *index = -1;
    return S_FALSE;
}

// With no properties no index can be valid, so these answer S_FALSE and leave their output
// arguments untouched.
HRESULT CRfidDriver::GetPropName(long, long, BSTR*) { return S_FALSE; }
HRESULT CRfidDriver::GetPropVal(long, VARIANT*) { return S_FALSE; }
HRESULT CRfidDriver::SetPropVal(long, VARIANT*) { return S_FALSE; }

HRESULT CRfidDriver::IsPropReadable(long, VARIANT_BOOL* readable) {
    if (!readable) return E_POINTER;
    *readable = VARIANT_FALSE;
    return S_OK;
}

HRESULT CRfidDriver::IsPropWritable(long, VARIANT_BOOL* writable) {
    if (!writable) return E_POINTER;
    *writable = VARIANT_FALSE;
    return S_OK;
}

HRESULT CRfidDriver::GetNMethods(long* count) {
    if (!count) return E_POINTER;
    *count = static_cast<long>(methodTable.size());
    return S_OK;
}

HRESULT CRfidDriver::FindMethod(BSTR name, long* index) {
    if (!index) return E_POINTER;
    // wchar_t and char16_t are both 16-bit on Windows, so the lookup reads the BSTR's characters
    // in place.
    const std::wstring_view text = bstrText(name);
    *index = driver::findMethod(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
    return *index >= 0 ? S_OK : S_FALSE;
}

HRESULT CRfidDriver::GetMethodName(long index, long alias, BSTR* name) {
    if (!name) return E_POINTER;
    // Stays empty for an invalid index or an alias other than 0 and 1. The caller still receives
    // an empty string, with S_FALSE for the bad index but S_OK for the bad alias.
    std::u16string_view text;
    if (validMethod(index)) {
        if (alias == 0) text = methodTable[index].english;
        if (alias == 1) text = methodTable[index].russian;
    }
    *name = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
    if (!*name) return E_OUTOFMEMORY;
    return validMethod(index) ? S_OK : S_FALSE;
}

HRESULT CRfidDriver::GetNParams(long index, long* count) {
    // The count comes from the same table field that call passes to require, so an array sized by
    // this answer is long enough.
    if (!count) return E_POINTER;
    *count = validMethod(index) ? methodTable[index].parameters : 0;
    return validMethod(index) ? S_OK : S_FALSE;
}

HRESULT CRfidDriver::GetParamDefValue(long, long, VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);  // no parameter has a default
    return S_OK;
}

HRESULT CRfidDriver::HasRetVal(long index, VARIANT_BOOL* hasValue) {
    if (!hasValue) return E_POINTER;
    // On a bad index the output is left unwritten.
    if (!validMethod(index)) return S_FALSE;
    *hasValue = VARIANT_TRUE;
    return S_OK;
}

HRESULT CRfidDriver::CallAsProc(long index, SAFEARRAY** params) try {
    // call writes its result without a null check, so a procedure call needs a real VARIANT too,
    // which is then discarded.
    UniqueVariant ignored;
    return call(index, ignored.get(), params);
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CRfidDriver::CallAsFunc(long index, VARIANT* result, SAFEARRAY** params) try {
    if (!result) return E_POINTER;
    // Initialised, not cleared: the incoming content is treated as garbage, and call can then
    // overwrite result freely.
    VariantInit(result);
    return call(index, result, params);
} catch (...) {
    return hresultFromCaughtException();
}

// A device failure is a false result with its words in GetLastError; only a
// call COM itself cannot carry (no such method, too few parameters) fails.
HRESULT CRfidDriver::call(long index, VARIANT* result, SAFEARRAY** params) {
    if (!validMethod(index)) return S_FALSE;
    ParameterArray arguments(params);
    if (HRESULT hr = arguments.require(methodTable[index].parameters); FAILED(hr)) return hr;
    HRESULT hr = S_OK;
    // Reads one text argument and keeps the first failure in hr. After a failure later reads are
    // skipped and return "", so a case can read all its inputs and test hr once, before the
    // session is called.
    auto argument = [&](long i) {
        std::string text;
        if (SUCCEEDED(hr)) hr = arguments.text(i, text);
        return text;
    };
    bool ok = false;
    switch (methodTable[index].method) {
    case Method::GetVersion:
        return putVariantText(result, TAVORO_VERSION_TEXT);
    case Method::GetDescription: {
        // The language affects only texts 0 and 1. The case writes indexes 0 to 6, so its table
        // entry must declare seven parameters.
        const bool russian = m_session.russian();
        if (FAILED(hr = arguments.putText(0, russian ? "Орвалис: RFID-считыватели" : "Orvalis: RFID readers")))
            return hr;
        if (FAILED(hr = arguments.putText(1, russian ? "Драйвер UHF RFID-считывателей по TCP и COM-порту"
                                                     : "Driver for UHF RFID readers over TCP and COM ports")))
            return hr;
        if (FAILED(hr = arguments.putText(2, "СчитывательRFID"))) return hr;
        if (FAILED(hr = arguments.putLong(3, 1006))) return hr;  // interface revision
        if (FAILED(hr = arguments.putBool(4, false))) return hr;  // integration library
        if (FAILED(hr = arguments.putBool(5, true))) return hr;   // main driver installed
        if (FAILED(hr = arguments.putText(6, downloadAddress))) return hr;
        return putVariantBool(result, true);
    }
    case Method::GetLastError: {
        // The words go into parameter 0 and the numeric code is the return value, unlike the
        // boolean of most methods.
        if (FAILED(hr = arguments.putText(0, m_session.lastErrorText()))) return hr;
        V_VT(result) = VT_I4;
        V_I4(result) = static_cast<LONG>(m_session.lastError().code);
        return S_OK;
    }
    case Method::GetParameters:
        if (FAILED(hr = arguments.putText(0, m_session.parameters()))) return hr;
        return putVariantBool(result, true);
    case Method::SetParameter: {
        const std::string name = argument(0);
        const std::string value = argument(1);
        if (FAILED(hr)) return hr;
        return putVariantBool(result, m_session.setParameter(name, value));
    }
    case Method::Open: {
        std::string id;
        ok = m_session.open(id);
        // The id is written only after a successful open; otherwise parameter 0 keeps the caller's
        // value.
        if (ok && FAILED(hr = arguments.putText(0, id))) return hr;
        return putVariantBool(result, ok);
    }
    case Method::Close: {
        const std::string id = argument(0);
        if (FAILED(hr)) return hr;
        return putVariantBool(result, m_session.close(id));
    }
    case Method::DeviceTest: {
        std::string description;
        ok = m_session.deviceTest(description);
        // One parameter serves both outcomes: the device's description, or the error words when
        // the test failed. The call itself still returns S_OK, with false as its value.
        if (FAILED(hr = arguments.putText(0, ok ? description : m_session.lastErrorText()))) return hr;
        if (FAILED(hr = arguments.putBool(1, false))) return hr;  // no demo mode
        return putVariantBool(result, ok);
    }
    case Method::GetAdditionalActions:
        if (FAILED(hr = arguments.putText(0, m_session.additionalActions()))) return hr;
        return putVariantBool(result, true);
    case Method::DoAdditionalAction: {
        const std::string name = argument(0);
        if (FAILED(hr)) return hr;
        return putVariantBool(result, m_session.doAdditionalAction(name));
    }
    case Method::UploadTable: {
        const std::string id = argument(0);
        const std::string table = argument(1);
        if (FAILED(hr)) return hr;
        std::string outcome;
        ok = m_session.uploadTable(id, table, outcome);
        // Depends on the text, not on ok, so a failed upload can still hand back its outcome. An
        // empty outcome leaves parameter 2 alone.
        if (!outcome.empty() && FAILED(hr = arguments.putText(2, outcome))) return hr;
        return putVariantBool(result, ok);
    }
    case Method::DownloadTable: {
        const std::string id = argument(0);
        if (FAILED(hr)) return hr;
        std::string table;
        ok = m_session.downloadTable(id, table);
        // Here the output does depend on ok: after a failed download the caller's parameter 1 is
        // unchanged.
        if (ok && FAILED(hr = arguments.putText(1, table))) return hr;
        return putVariantBool(result, ok);
    }
    case Method::ClearTable: {
        const std::string id = argument(0);
        if (FAILED(hr)) return hr;
        return putVariantBool(result, m_session.clearTable(id));
    }
    }
    // Each case above returns, so this is reached only by a table entry whose method has no case;
    // a new method needs both.
    return S_FALSE;
}

}  // namespace orvalis
