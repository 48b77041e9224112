/*
 * Creates the bridge as an in-process COM object and drives it as the platform would, from Init to
 * Done. A call looks the method up by name, packs the Values into a SAFEARRAY, and copies the
 * result and the changed parameters back into a Call. Events travel the other way: the component
 * calls the Connection, which appends them to a list that tests inspect. Tests must pump messages
 * on their thread while waiting for them, which pumpUntil and pumpFor do.
 */
#include "platform_host.h"

namespace driver_test {

using orvalis::IID_IAsyncEvent;

// The VARIANT owns this newly allocated string; VariantClear in the destructor frees it.
Value::Value(const wchar_t* text) {
    VariantInit(&m_value);
    V_VT(&m_value) = VT_BSTR;
    V_BSTR(&m_value) = SysAllocString(text);
}

Value::Value(long number) {
    VariantInit(&m_value);
    V_VT(&m_value) = VT_I4;
    V_I4(&m_value) = number;
}

Value::Value(double number) {
    VariantInit(&m_value);
    V_VT(&m_value) = VT_R8;
    V_R8(&m_value) = number;
}

Value::Value(bool flag) {
    VariantInit(&m_value);
    V_VT(&m_value) = VT_BOOL;
    V_BOOL(&m_value) = flag ? VARIANT_TRUE : VARIANT_FALSE;
}

// VariantInit has to come first, because VariantCopy clears its destination before copying and
// would otherwise act on uninitialised memory. Strings are duplicated, so each Value frees its
// own.
Value::Value(const Value& other) {
    VariantInit(&m_value);
    VariantCopy(&m_value, const_cast<VARIANT*>(&other.m_value));
}

Value& Value::operator=(const Value& other) {
    if (this != &other) VariantCopy(&m_value, const_cast<VARIANT*>(&other.m_value));
    return *this;
}

std::wstring Value::text() const {
    if (type() != VT_BSTR || !V_BSTR(&m_value)) return {};
    // Uses the BSTR's stored length, so embedded null characters survive.
    return std::wstring(V_BSTR(&m_value), SysStringLen(V_BSTR(&m_value)));
}

// Both bases derive from IUnknown, so the cast must name one. IUnknown is always answered through
// IDispatch, which keeps the object's COM identity a single pointer.
HRESULT Connection::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
        *out = static_cast<IDispatch*>(this);
    } else if (iid == IID_IAsyncEvent) {
        *out = static_cast<orvalis::IAsyncEvent*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT Connection::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}
HRESULT Connection::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    return DISP_E_BADINDEX;
}
HRESULT Connection::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return DISP_E_UNKNOWNNAME; }
HRESULT Connection::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return DISP_E_MEMBERNOTFOUND;
}
HRESULT Connection::SetEventBufferDepth(long depth) {
    bufferDepth = depth;
    return S_OK;
}
HRESULT Connection::GetEventBufferDepth(long* depth) {
    if (!depth) return E_POINTER;
    *depth = bufferDepth;
    return S_OK;
}
HRESULT Connection::ExternalEvent(BSTR source, BSTR message, BSTR data) {
    auto text = [](BSTR value) { return value ? std::wstring(value, SysStringLen(value)) : std::wstring(); };
    // Copies the texts, since the BSTRs belong to the caller, and notes the thread the call
    // arrived on so that tests can check it.
    events.push_back({text(source), text(message), text(data), GetCurrentThreadId()});
    return S_OK;
}
HRESULT Connection::CleanBuffer() {
    events.clear();
    return S_OK;
}

// Stops at the first failure and keeps its HRESULT for created(). Init runs before the other
// interfaces are requested, and the locale is set last because it needs m_locale.
AddInHost::AddInHost(const wchar_t* locale) {
    CLSID clsid;
    m_created = CLSIDFromProgID(L"AddIn.Orvalis.TagPort", &clsid);
    if (FAILED(m_created)) return;
    m_created = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, orvalis::IID_IInitDone,
                                 m_initDone.put_void());
    if (FAILED(m_created)) return;
    m_created = m_initDone->Init(&connection);
    if (FAILED(m_created)) return;
    m_created = m_initDone->QueryInterface(orvalis::IID_ILanguageExtender, m_extender.put_void());
    if (FAILED(m_created)) return;
    m_created = m_initDone->QueryInterface(orvalis::IID_ILocale, m_locale.put_void());
    if (FAILED(m_created)) return;
    m_created = setLocale(locale);
}

AddInHost::~AddInHost() { done(); }

HRESULT AddInHost::setLocale(const wchar_t* locale) {
    BSTR name = SysAllocString(locale);
    const HRESULT hr = m_locale->SetLocale(name);
    SysFreeString(name);
    return hr;
}

long AddInHost::find(const wchar_t* name) const {
    BSTR text = SysAllocString(name);
    long index = -1;
    m_extender->FindMethod(text, &index);
    SysFreeString(text);
    return index;
}

Call AddInHost::call(const wchar_t* name, std::vector<Value> params) {
    Call call;
    const long index = find(name);
    if (index < 0) {
        call.hr = DISP_E_MEMBERNOTFOUND;
        return call;
    }
    // SafeArrayPutElement and SafeArrayGetElement both copy. The method changes the array's own
    // elements, so out parameters have to be read back before SafeArrayDestroy frees them.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(params.size()));
    for (LONG i = 0; i < static_cast<LONG>(params.size()); ++i) SafeArrayPutElement(array, &i, params[i].get());
    call.hr = m_extender->CallAsFunc(index, call.result.get(), &array);
    for (LONG i = 0; i < static_cast<LONG>(params.size()); ++i) {
        Value back;
        SafeArrayGetElement(array, &i, back.get());
        call.params.push_back(back);
    }
    SafeArrayDestroy(array);
    return call;
}

// m_initDone also marks whether there is anything left to end, so the destructor's call after an
// explicit done() does nothing. Done must precede the releases, while the object is still alive.
HRESULT AddInHost::done() {
    if (!m_initDone) return S_OK;
    const HRESULT hr = m_initDone->Done();
    m_locale.reset();
    m_extender.reset();
    m_initDone.reset();
    return hr;
}

bool pumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // Checked after the queue is drained and before the deadline, so the condition is tested
        // at least once, even with a timeout of 0.
        if (done()) return true;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        // Sleeps until a message arrives or the remaining time runs out: 5000 ms allowed and 1200
        // used leaves a wait of at most 3800. A condition that changes without a message is
        // noticed only at the next wake-up.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    }
}

void pumpFor(DWORD milliseconds) {
    // The condition never holds, so only the deadline ends the loop.
    pumpUntil([] { return false; }, milliseconds);
}

}  // namespace driver_test
