#include "driver/class_factory.h"

#include "com/hresult_from_exception.h"
#include "com/module_lock.h"
#include "driver/rfid_driver.h"

namespace orvalis {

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

}  // namespace orvalis
