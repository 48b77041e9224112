// CTagPort: the AddIn object 1C:Enterprise creates. It binds its own instance
// of the driver implementation component and forwards the platform's calls to
// it; unbound, it answers from the built-in method catalogue.
#pragma once

#include "com/addin_interfaces.h"
#include "com/com_ptr.h"
#include "com/dispatch_impl.h"
#include "com/interface_map.h"
#include "com/object_root.h"
#include "com/type_info_holder.h"
#include "bridge/guids.h"

namespace orvalis {

// Type information of IOrvalisTagPort from OrvalisTagPortLib 1.0.
extern TypeInfoHolder tagPortTypeInfo;

// The module calls this when it is unloaded.
void releaseTagPortTypeInfo() noexcept;

// CreateInstance after the class factory's own argument checks: a stand-alone
// object without an outer object, an aggregate (answering iid, normally
// IID_IUnknown) with one. E_OUTOFMEMORY, or the failure of the object's
// QueryInterface for iid, in which case the object is destroyed again.
HRESULT createTagPort(IUnknown* outer, REFIID iid, void** out) noexcept;

class CTagPort : public SingleThreadObjectRoot,
                 public DispatchImpl<IOrvalisTagPort, tagPortTypeInfo>,
                 public IInitDone,
                 public ILanguageExtender,
                 public ILocale {
public:
    static const InterfaceEntry interfaceMap[5];

    void finalRelease() noexcept;

    // IInitDone
    HRESULT STDMETHODCALLTYPE Init(IDispatch* connection) override;
    HRESULT STDMETHODCALLTYPE Done() override;
    HRESULT STDMETHODCALLTYPE GetInfo(SAFEARRAY** info) override;

    // ILanguageExtender
    HRESULT STDMETHODCALLTYPE RegisterExtensionAs(BSTR* extensionName) override;
    HRESULT STDMETHODCALLTYPE GetNProps(long* count) override;
    HRESULT STDMETHODCALLTYPE FindProp(BSTR name, long* index) override;
    HRESULT STDMETHODCALLTYPE GetPropName(long index, long alias, BSTR* name) override;
    HRESULT STDMETHODCALLTYPE GetPropVal(long index, VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE SetPropVal(long index, VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE IsPropReadable(long index, BOOL* readable) override;
    HRESULT STDMETHODCALLTYPE IsPropWritable(long index, BOOL* writable) override;
    HRESULT STDMETHODCALLTYPE GetNMethods(long* count) override;
    HRESULT STDMETHODCALLTYPE FindMethod(BSTR name, long* index) override;
    HRESULT STDMETHODCALLTYPE GetMethodName(long index, long alias, BSTR* name) override;
    HRESULT STDMETHODCALLTYPE GetNParams(long index, long* count) override;
    HRESULT STDMETHODCALLTYPE GetParamDefValue(long index, long parameter,
                                               VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE HasRetVal(long index, BOOL* hasValue) override;
    HRESULT STDMETHODCALLTYPE CallAsProc(long index, SAFEARRAY** params) override;
    HRESULT STDMETHODCALLTYPE CallAsFunc(long index, VARIANT* result, SAFEARRAY** params) override;

    // ILocale
    HRESULT STDMETHODCALLTYPE SetLocale(BSTR locale) override;

protected:
    CTagPort() noexcept;
    ~CTagPort() = default;
    CTagPort(const CTagPort&) = delete;
    CTagPort& operator=(const CTagPort&) = delete;

private:
    void unbind() noexcept;

    // Owned from Init to Done. Deliberately raw: only Done gives it back,
    // destruction does not (the platform brackets every connection by Done).
    IDispatch* m_connection = nullptr;
    bool m_russian = false;
    ComPtr<IRfidDriver> m_driver;
    ComPtr<IDriverLanguageExtender> m_driverExtender;
    ComPtr<IInitDone> m_driverInitDone;
};

}  // namespace orvalis
