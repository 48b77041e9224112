#include "driver/class_factory.h"

#include "com/hresult_from_exception.h"
#include "com/module_lock.h"
#include "driver/rfid_driver.h"

namespace orvalis {

HRESULT STDMETHODCALLTYPE RfidDriverClassFactory::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        AddRef();
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// The count is the module's: a reference held outside keeps the module loaded.
ULONG STDMETHODCALLTYPE RfidDriverClassFactory::AddRef() {
    lockModule();
    return 2;
}

ULONG STDMETHODCALLTYPE RfidDriverClassFactory::Release() {
    unlockModule();
    return 1;
}

HRESULT STDMETHODCALLTYPE RfidDriverClassFactory::CreateInstance(IUnknown* outer, REFIID iid,
                                                                 void** out) try {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return createRfidDriver(iid, out);
} catch (...) {
    return hresultFromCaughtException();
}

HRESULT STDMETHODCALLTYPE RfidDriverClassFactory::LockServer(BOOL lock) {
    if (lock) {
        lockModule();
    } else {
        unlockModule();
    }
    return S_OK;
}

}  // namespace orvalis
