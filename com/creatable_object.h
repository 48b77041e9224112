// A stand-alone COM object made of an object class T: T supplies the
// interface map and the count, this wrapper the IUnknown and the module lock.
#pragma once

#include "com/interface_map.h"
#include "com/module_lock.h"

#include <new>
#include <utility>

namespace orvalis {

template <class T>
class CreatableObject final : public T {
public:
    // The lock is taken once T is fully constructed and given back by the
    // destructor, so DllCanUnloadNow sees every live object.
    template <class... Args>
    explicit CreatableObject(Args&&... args) : T(std::forward<Args>(args)...) {
        lockModule();
    }
    ~CreatableObject() {
        T::finalRelease();
        unlockModule();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return queryInterfaceFromMap(static_cast<T*>(this), T::interfaceMap, iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return T::InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG remaining = T::InternalRelease();
        if (remaining == 0) delete this;
        return remaining;
    }
};

// Builds a wrapper object and hands out the interface asked for; an object
// that cannot answer for it is destroyed again.
template <class Wrapper, class... Args>
HRESULT createComObject(REFIID iid, void** out, Args&&... args) {
    Wrapper* object = new (std::nothrow) Wrapper(std::forward<Args>(args)...);
    if (!object) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(iid, out);
    if (FAILED(hr)) delete object;
    return hr;
}

}  // namespace orvalis
