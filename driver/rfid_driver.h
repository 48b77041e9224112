// CRfidDriver: the driver implementation component the bridge creates by
// the ProgID "AddIn.Orvalis.RfidDriver_Impl". It offers the bridge's driver
// dispatch interface (member 1013 takes the locale name), ILanguageExtender
// in the component's form (VARIANT_BOOL answers) and IInitDone, and does the
// device work of the thirteen methods through DriverSession.
#pragma once

#include <memory>

#include "bridge/guids.h"
#include "com/addin_interfaces.h"
#include "com/com_ptr.h"
#include "com/interface_map.h"
#include "com/object_root.h"
#include "driver/device/driver_session.h"
#include "driver/event_window.h"

namespace orvalis {

HRESULT createRfidDriver(REFIID iid, void** out) noexcept;

class CRfidDriver : public SingleThreadObjectRoot,
                    public IRfidDriver,
                    public IDriverLanguageExtender,
                    public IInitDone {
public:
    static const InterfaceEntry interfaceMap[4];

    void finalRelease() noexcept;

    // IDispatch of the driver dispatch interface: member 1013 only.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO*, UINT* argumentError) override;

    // IInitDone
    HRESULT STDMETHODCALLTYPE Init(IDispatch* connection) override;
    HRESULT STDMETHODCALLTYPE Done() override;
    HRESULT STDMETHODCALLTYPE GetInfo(SAFEARRAY** info) override;

    // ILanguageExtender, the component's form
    HRESULT STDMETHODCALLTYPE RegisterExtensionAs(BSTR* extensionName) override;
    HRESULT STDMETHODCALLTYPE GetNProps(long* count) override;
    HRESULT STDMETHODCALLTYPE FindProp(BSTR name, long* index) override;
    HRESULT STDMETHODCALLTYPE GetPropName(long index, long alias, BSTR* name) override;
    HRESULT STDMETHODCALLTYPE GetPropVal(long index, VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE SetPropVal(long index, VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE IsPropReadable(long index, VARIANT_BOOL* readable) override;
    HRESULT STDMETHODCALLTYPE IsPropWritable(long index, VARIANT_BOOL* writable) override;
    HRESULT STDMETHODCALLTYPE GetNMethods(long* count) override;
    HRESULT STDMETHODCALLTYPE FindMethod(BSTR name, long* index) override;
    HRESULT STDMETHODCALLTYPE GetMethodName(long index, long alias, BSTR* name) override;
    HRESULT STDMETHODCALLTYPE GetNParams(long index, long* count) override;
    HRESULT STDMETHODCALLTYPE GetParamDefValue(long index, long parameter, VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE HasRetVal(long index, VARIANT_BOOL* hasValue) override;
    HRESULT STDMETHODCALLTYPE CallAsProc(long index, SAFEARRAY** params) override;
    HRESULT STDMETHODCALLTYPE CallAsFunc(long index, VARIANT* result, SAFEARRAY** params) override;

protected:
    CRfidDriver();
    ~CRfidDriver() = default;
    CRfidDriver(const CRfidDriver&) = delete;
    CRfidDriver& operator=(const CRfidDriver&) = delete;

private:
    HRESULT call(long index, VARIANT* result, SAFEARRAY** params);
    void raise(const driver::DriverEvent& event);
    void disconnect() noexcept;

    std::shared_ptr<EventRelay> m_relay;
    driver::DriverSession m_session;
    // Init to Done: the platform's event interface and the window on Init's thread.
    ComPtr<IAsyncEvent> m_asyncEvent;
    std::unique_ptr<EventWindow> m_eventWindow;
};

}  // namespace orvalis
