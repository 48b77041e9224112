#include "bridge/tag_port.h"

#include "com/aggregated_object.h"
#include "com/creatable_object.h"
#include "com/hresult_from_exception.h"
#include "com/unique_bstr.h"
#include "com/unique_variant.h"
#include "bridge/method_catalogue.h"

#include <string_view>
#include <utility>

namespace orvalis {

// DispatchImpl takes this object as a template argument, so all CTagPort instances share it and it
// cannot move into the unnamed namespace below.
TypeInfoHolder tagPortTypeInfo(LIBID_OrvalisTagPortLib, 1, 0, IID_IOrvalisTagPort);

void releaseTagPortTypeInfo() noexcept { tagPortTypeInfo.release(); }

namespace {

constexpr wchar_t driverProgId[] = L"AddIn.Orvalis.RfidDriver_Impl";
constexpr wchar_t extensionName[] = L"Orvalis.TagPort";
constexpr std::wstring_view russianLocale = L"rus";
// Dispatch id in the component's own interface, used by SetLocale; it has to match what the
// component implements.
constexpr DISPID setLocaleMember = 1013;
constexpr long getInfoVersion = 2000;
constexpr long propertyCount = 0;

// The component may live in any kind of server.
constexpr DWORD anyServerContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
// 1 + 2 + 4 + 16 = 23.
static_assert(anyServerContext == 23);

// The component answers in a 16-bit Automation boolean that starts false;
// the platform gets a BOOL of 0 or 1 after a successful call (answer is not
// null: the bridge writes it itself).
template <class Call>
HRESULT answerAsBool(BOOL* answer, Call&& call) {
    VARIANT_BOOL componentAnswer = VARIANT_FALSE;
    const HRESULT hr = call(&componentAnswer);
    // VARIANT_TRUE is -1, so the answer is compared rather than copied: -1 becomes 1. After a
    // failed call the platform's BOOL keeps what it held.
    if (SUCCEEDED(hr)) *answer = componentAnswer != VARIANT_FALSE ? TRUE : FALSE;
    return hr;
}

}  // namespace

HRESULT createTagPort(IUnknown* outer, REFIID iid, void** out) noexcept try {
    if (outer) return createComObject<AggregatedObject<CTagPort>>(iid, out, outer);
    return createComObject<CreatableObject<CTagPort>>(iid, out);
} catch (...) {
    return hresultFromCaughtException();
}

// IDispatch is answered with the IOrvalisTagPort pointer, since that interface extends IDispatch
// and DispatchImpl implements both. An interface added to the class needs a row here and the
// larger size in the header as well.
const InterfaceEntry CTagPort::interfaceMap[5] = {
    {&IID_IOrvalisTagPort, &interfaceOf<CTagPort, IOrvalisTagPort>},
    {&IID_IDispatch, &interfaceOf<CTagPort, IOrvalisTagPort>},
    {&IID_IInitDone, &interfaceOf<CTagPort, IInitDone>},
    {&IID_ILanguageExtender, &interfaceOf<CTagPort, ILanguageExtender>},
    {&IID_ILocale, &interfaceOf<CTagPort, ILocale>},
};

// Every failure leaves the object unbound; none is reported.
CTagPort::CTagPort() noexcept {
    CLSID driverClass;
    // The ProgID is looked up in the registry, so an unregistered component ends here with all
    // three pointers null.
    if (FAILED(CLSIDFromProgID(driverProgId, &driverClass))) return;
    ComPtr<IUnknown> component;
    if (FAILED(CoCreateInstance(driverClass, nullptr, anyServerContext, IID_IUnknown,
                                component.put_void())))
        return;
    // OleRun brings the object into its running state before the driver interface is requested.
    // The QueryInterface result is not examined; a null m_driver is the sign of failure.
    if (SUCCEEDED(OleRun(component.get())))
        component->QueryInterface(IID_IRfidDriver, m_driver.put_void());
    component.reset();
    // Keeps the rule that without m_driver the other two pointers are null too. The reverse does
    // not hold: a component may offer the driver interface but lack either of the others, hence
    // the separate tests in the methods.
    if (!m_driver) return;
    // Same IID as the interface this class implements, but held under a different C++ type: the
    // component's yes/no slots take VARIANT_BOOL* where the platform's take BOOL*.
    m_driver->QueryInterface(IID_ILanguageExtender, m_driverExtender.put_void());
    m_driver->QueryInterface(IID_IInitDone, m_driverInitDone.put_void());
}

void CTagPort::finalRelease() noexcept { unbind(); }

// Runs from Done and again from finalRelease, when the pointers may already be null.
void CTagPort::unbind() noexcept {
    m_driver.reset();
    m_driverExtender.reset();
    m_driverInitDone.reset();
}

// IInitDone

HRESULT CTagPort::Init(IDispatch* connection) try {
    if (!connection) return E_FAIL;
    if (m_driver) {
        if (!m_driverInitDone) return E_POINTER;
        // The component is initialised first; if it refuses, m_connection stays as it was.
        const HRESULT hr = m_driverInitDone->Init(connection);
        if (FAILED(hr)) return hr;
    }
    // AddRef comes before the earlier pointer is released, because a repeated Init may pass the
    // same object and the release could otherwise drop its last reference.
    connection->AddRef();
    if (IDispatch* earlier = std::exchange(m_connection, connection)) earlier->Release();
    return S_OK;
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::Done() try {
    if (m_driverInitDone) {
        // A failure here returns before anything is released, so the connection and the binding
        // both remain.
        const HRESULT hr = m_driverInitDone->Done();
        if (FAILED(hr)) return hr;
    }
    if (IDispatch* connection = std::exchange(m_connection, nullptr)) connection->Release();
    // Only the constructor binds, so a later Init on this object stores the connection but does
    // not bring the driver back.
    unbind();
    return S_OK;
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::GetInfo(SAFEARRAY** info) try {
    if (!info || !*info) return E_POINTER;
    if (m_driverInitDone) {
        // The component fills the array first; element 0 is then overwritten, so the platform
        // reads 2000 there and not the component's own version.
        const HRESULT hr = m_driverInitDone->GetInfo(info);
        if (FAILED(hr)) return hr;
    }
    VARIANT version;
    VariantInit(&version);
    V_VT(&version) = VT_I4;
    V_I4(&version) = getInfoVersion;
    LONG first = 0;
    SafeArrayPutElement(*info, &first, &version);  // whatever the array says, the answer is S_OK
    return S_OK;
} catch (...) {
    return hresultFromCaughtException();
}

// ILanguageExtender

// Null answer pointers: a slot that forwards hands the platform's pointer on
// as it is (the component answers for it); a slot that writes the answer
// itself refuses it with E_POINTER before it allocates anything.

HRESULT CTagPort::RegisterExtensionAs(BSTR* name) try {
    // Not forwarded even when a driver is bound: the platform registers the extension under the
    // bridge's name. The caller owns the returned string.
    if (!name) return E_POINTER;
    BSTR copy = SysAllocString(extensionName);
    if (!copy) return E_OUTOFMEMORY;
    *name = copy;
    return S_OK;
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::GetNProps(long* count) try {
    if (m_driverExtender) return m_driverExtender->GetNProps(count);
    if (!count) return E_POINTER;
    *count = propertyCount;
    return S_OK;
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::FindProp(BSTR name, long* index) try {
    // With no properties of its own, the unbound object finds no name and leaves index untouched.
    if (!m_driverExtender) return S_FALSE;
    UniqueBstr copy;
    const HRESULT hr = copyBstr(name, copy);
    if (FAILED(hr)) return hr;
    return m_driverExtender->FindProp(copy.get(), index);
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::GetPropName(long index, long alias, BSTR* name) try {
    if (m_driverExtender) return m_driverExtender->GetPropName(index, alias, name);
    return S_FALSE;
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::GetPropVal(long index, VARIANT* value) try {
    if (m_driverExtender) return m_driverExtender->GetPropVal(index, value);
    return S_FALSE;
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::SetPropVal(long index, VARIANT* value) try {
    if (m_driverExtender) return m_driverExtender->SetPropVal(index, value);
    return S_FALSE;
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::IsPropReadable(long index, BOOL* readable) try {
    // Checked even when forwarding, because answerAsBool writes through this pointer itself.
    if (!readable) return E_POINTER;
    if (m_driverExtender)
        return answerAsBool(readable, [&](VARIANT_BOOL* answer) {
            return m_driverExtender->IsPropReadable(index, answer);
        });
    *readable = FALSE;
    return S_OK;
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::IsPropWritable(long index, BOOL* writable) try {
    if (!writable) return E_POINTER;
    if (m_driverExtender)
        return answerAsBool(writable, [&](VARIANT_BOOL* answer) {
            return m_driverExtender->IsPropWritable(index, answer);
        });
    *writable = FALSE;
    return S_OK;
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::GetNMethods(long* count) try {
    if (m_driverExtender) return m_driverExtender->GetNMethods(count);
    if (!count) return E_POINTER;
    *count = MethodCatalogue::methodCount;
    return S_OK;
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::FindMethod(BSTR name, long* index) try {
    if (!m_driverExtender) {
        // The null check belongs to the built-in path only; a bound component receives index
        // unchecked.
        if (!index) return E_POINTER;
        return MethodCatalogue::FindMethod(name, index);
    }
    UniqueBstr copy;
    const HRESULT hr = copyBstr(name, copy);
    if (FAILED(hr)) return hr;
    return m_driverExtender->FindMethod(copy.get(), index);
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::GetMethodName(long index, long alias, BSTR* name) try {
    if (m_driverExtender) return m_driverExtender->GetMethodName(index, alias, name);
    if (!name) return E_POINTER;
    return MethodCatalogue::GetMethodName(index, alias, name);
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::GetNParams(long index, long* count) try {
    if (m_driverExtender) return m_driverExtender->GetNParams(index, count);
    if (!count) return E_POINTER;
    return MethodCatalogue::GetNParams(index, count);
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::GetParamDefValue(long index, long parameter, VARIANT* value) try {
    if (m_driverExtender) return m_driverExtender->GetParamDefValue(index, parameter, value);
    if (!value) return E_POINTER;
    // Neither index is checked here: an out-of-range method or parameter also gets an empty value
    // and S_OK.
    VariantInit(value);  // no parameter has a default
    return S_OK;
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::HasRetVal(long index, BOOL* hasValue) try {
    if (!hasValue) return E_POINTER;
    if (m_driverExtender)
        return answerAsBool(hasValue, [&](VARIANT_BOOL* answer) {
            return m_driverExtender->HasRetVal(index, answer);
        });
    // The catalogue writes a BOOL directly, so no conversion is needed on this path.
    return MethodCatalogue::HasRetVal(index, hasValue);
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::CallAsProc(long index, SAFEARRAY** params) try {
    if (m_driverExtender) return m_driverExtender->CallAsProc(index, params);
    // The built-in path passes only the index; the parameters are not looked at.
    return MethodCatalogue::CallAsProc(index);
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT CTagPort::CallAsFunc(long index, VARIANT* result, SAFEARRAY** params) try {
    if (m_driverExtender) return m_driverExtender->CallAsFunc(index, result, params);
    if (!result) return E_POINTER;
    // The catalogue is told the language on each call, whereas a bound component learned it
    // through SetLocale.
    return MethodCatalogue::CallAsFunc(index, result, params, m_russian);
} catch (...) {
    return hresultFromCaughtException();
}

// ILocale

HRESULT CTagPort::SetLocale(BSTR locale) try {
    if (m_driver) {
        UniqueBstr copy;
        HRESULT hr = copyBstr(locale, copy);
        if (FAILED(hr)) return hr;
        UniqueVariant argument;
        V_VT(argument.get()) = VT_BSTR;
        // Ownership of the string moves from copy to the variant, leaving a single owner to free
        // it.
        V_BSTR(argument.get()) = copy.release();
        // One positional argument and no named ones.
        DISPPARAMS params = {argument.get(), nullptr, 1, 0};
        hr = m_driver->Invoke(setLocaleMember, IID_NULL, LOCALE_NEUTRAL, DISPATCH_METHOD, &params,
                              nullptr, nullptr, nullptr);
        if (FAILED(hr)) return hr;
    }
    // Reached only when the component, if bound, accepted the locale, so a refusal leaves the
    // earlier language in force. Text other than "rus" selects the non-Russian answers.
    m_russian = bstrText(locale) == russianLocale;
    return S_OK;
} catch (...) {
    return hresultFromCaughtException();
}

}  // namespace orvalis
