// The test host: plays 1C:Enterprise against the real bridge and the real
// driver component. It creates AddIn.Orvalis.TagPort by ProgID, calls Init
// with a connection object of its own that records the external events,
// SetLocale, finds methods by name and calls them with CallAsFunc and a
// SAFEARRAY of VARIANT parameters, reading the out parameters back from it.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <functional>
#include <string>
#include <vector>

#include "com/addin_interfaces.h"
#include "com/com_ptr.h"

namespace driver_test {

// One VARIANT of a call: what the test passes in, what comes back.
class Value {
public:
    Value() { VariantInit(&m_value); }
    Value(const wchar_t* text);
    Value(const std::wstring& text) : Value(text.c_str()) {}
    Value(long number);
    Value(double number);  // how 1C passes a Number it does not know to be whole
    Value(bool flag);
    Value(const Value& other);
    Value& operator=(const Value& other);
    ~Value() { VariantClear(&m_value); }

    VARTYPE type() const { return V_VT(&m_value); }
    std::wstring text() const;  // VT_BSTR, else ""
    bool boolean() const { return type() == VT_BOOL && V_BOOL(&m_value) != VARIANT_FALSE; }
    long number() const { return type() == VT_I4 ? V_I4(&m_value) : -1; }
    VARIANT* get() { return &m_value; }
    const VARIANT* get() const { return &m_value; }

private:
    VARIANT m_value;
};

struct Call {
    HRESULT hr = E_FAIL;
    Value result;
    std::vector<Value> params;  // as the array holds them after the call
};

struct RecordedEvent {
    std::wstring source;
    std::wstring message;
    std::wstring data;
    DWORD thread = 0;
};

// The platform's connection object: an IDispatch with no members that also
// offers IAsyncEvent and records what it receives.
class Connection final : public IDispatch, public orvalis::IAsyncEvent {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refCount; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refCount; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override;
    HRESULT STDMETHODCALLTYPE SetEventBufferDepth(long depth) override;
    HRESULT STDMETHODCALLTYPE GetEventBufferDepth(long* depth) override;
    HRESULT STDMETHODCALLTYPE ExternalEvent(BSTR source, BSTR message, BSTR data) override;
    HRESULT STDMETHODCALLTYPE CleanBuffer() override;

    std::vector<RecordedEvent> events;
    long bufferDepth = 1;
    // Lives on the test's stack; the count is only watched.
    ULONG m_refCount = 1;
};

class AddInHost {
public:
    // Creates the bridge, Init with the connection, SetLocale(locale).
    explicit AddInHost(const wchar_t* locale = L"eng");
    ~AddInHost();  // Done and the last Release, unless done() ran
    AddInHost(const AddInHost&) = delete;
    AddInHost& operator=(const AddInHost&) = delete;

    HRESULT created() const { return m_created; }
    orvalis::ILanguageExtender* extender() const { return m_extender.get(); }
    HRESULT setLocale(const wchar_t* locale);
    long find(const wchar_t* name) const;  // FindMethod, -1 when not found
    Call call(const wchar_t* name, std::vector<Value> params);
    // Done, then every reference released.
    HRESULT done();

    Connection connection;

private:
    HRESULT m_created = E_FAIL;
    orvalis::ComPtr<orvalis::IInitDone> m_initDone;
    orvalis::ComPtr<orvalis::ILanguageExtender> m_extender;
    orvalis::ComPtr<orvalis::ILocale> m_locale;
};

// Dispatches this thread's messages until `done` holds or the time is up.
bool pumpUntil(const std::function<bool()>& done, DWORD timeoutMs);

// Messages for a while, whatever happens (events that should not come).
void pumpFor(DWORD milliseconds);

}  // namespace driver_test
