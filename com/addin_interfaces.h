// The 1C:Enterprise external-component interfaces, declared from their
// published slot tables (the order of the slots is the vtable), and the
// interfaces between the bridge and the driver implementation component.
#pragma once

#include <objbase.h>
#include <oaidl.h>

namespace orvalis {

// {AB634001-F13D-11D0-A459-004095E1DAEA}
inline constexpr IID IID_IInitDone = {
    0xAB634001, 0xF13D, 0x11D0, {0xA4, 0x59, 0x00, 0x40, 0x95, 0xE1, 0xDA, 0xEA}};
// {AB634003-F13D-11D0-A459-004095E1DAEA}
inline constexpr IID IID_ILanguageExtender = {
    0xAB634003, 0xF13D, 0x11D0, {0xA4, 0x59, 0x00, 0x40, 0x95, 0xE1, 0xDA, 0xEA}};
// {E88A191E-8F52-4261-9FAE-FF7AA84F5D7E}
inline constexpr IID IID_ILocale = {
    0xE88A191E, 0x8F52, 0x4261, {0x9F, 0xAE, 0xFF, 0x7A, 0xA8, 0x4F, 0x5D, 0x7E}};

struct IInitDone : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Init(IDispatch* connection) = 0;
    virtual HRESULT STDMETHODCALLTYPE Done() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInfo(SAFEARRAY** info) = 0;
};

// ILanguageExtender's slot table, with the type the three yes/no questions
// are answered in. Aliases: 0 English, 1 Russian. BOOL answers are 0 or 1.
template <class Answer>
struct LanguageExtenderSlots : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterExtensionAs(BSTR* extensionName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNProps(long* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindProp(BSTR name, long* index) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropName(long index, long alias, BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropVal(long index, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPropVal(long index, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsPropReadable(long index, Answer* readable) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsPropWritable(long index, Answer* writable) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNMethods(long* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindMethod(BSTR name, long* index) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMethodName(long index, long alias, BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNParams(long index, long* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetParamDefValue(long index, long parameter,
                                                       VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE HasRetVal(long index, Answer* hasValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE CallAsProc(long index, SAFEARRAY** params) = 0;
    virtual HRESULT STDMETHODCALLTYPE CallAsFunc(long index, VARIANT* result,
                                                 SAFEARRAY** params) = 0;
};

struct ILanguageExtender : LanguageExtenderSlots<BOOL> {};

struct ILocale : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetLocale(BSTR locale) = 0;
};

// {AB634004-F13D-11D0-A459-004095E1DAEA}
inline constexpr IID IID_IAsyncEvent = {
    0xAB634004, 0xF13D, 0x11D0, {0xA4, 0x59, 0x00, 0x40, 0x95, 0xE1, 0xDA, 0xEA}};

// The platform's connection object offers it: external events reach the
// 1C code's external-event handler through ExternalEvent.
struct IAsyncEvent : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetEventBufferDepth(long depth) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEventBufferDepth(long* depth) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExternalEvent(BSTR source, BSTR message, BSTR data) = 0;
    virtual HRESULT STDMETHODCALLTYPE CleanBuffer() = 0;
};

// The driver implementation component's ILanguageExtender (same IID): the
// three yes/no answers come back as 16-bit Automation booleans.
struct IDriverLanguageExtender : LanguageExtenderSlots<VARIANT_BOOL> {};

// The component's automation interface (IID_IRfidDriver); the bridge reaches
// its members only through IDispatch::Invoke.
struct IRfidDriver : IDispatch {};

// The bridge's dual interface (IID_IOrvalisTagPort): nothing beyond IDispatch.
struct IOrvalisTagPort : IDispatch {};

}  // namespace orvalis
