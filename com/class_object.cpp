#include "com/class_object.h"

#include "com/module_lock.h"

namespace orvalis {

HRESULT STDMETHODCALLTYPE ClassObject::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        AddRef();
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE ClassObject::LockServer(BOOL lock) {
    if (lock) {
        lockModule();
    } else {
        unlockModule();
    }
    return S_OK;
}

}  // namespace orvalis
