// QueryInterface driven by a table of the interfaces an object answers for.
#pragma once

#include <unknwn.h>

#include <cstddef>

namespace orvalis {

struct InterfaceEntry {
    const IID* iid;
    IUnknown* (*pointerOf)(void* object);
};

// Casts the object (passed as its most-derived class pointer) to one of its
// interfaces without pointer arithmetic guesses.
template <class Object, class Interface>
IUnknown* interfaceOf(void* object) noexcept {
    return static_cast<Interface*>(static_cast<Object*>(object));
}

// IID_IUnknown is answered by the first entry: the object's identity.
// The reference is added through the interface found, so a contained object
// counts it on its outer object.
inline HRESULT queryInterfaceFromMap(void* object, const InterfaceEntry* entries,
                                     std::size_t count, REFIID iid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if ((i == 0 && iid == IID_IUnknown) || iid == *entries[i].iid) {
            IUnknown* found = entries[i].pointerOf(object);
            found->AddRef();
            *out = found;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

template <std::size_t N>
HRESULT queryInterfaceFromMap(void* object, const InterfaceEntry (&entries)[N], REFIID iid,
                              void** out) noexcept {
    return queryInterfaceFromMap(object, entries, N, iid, out);
}

}  // namespace orvalis
