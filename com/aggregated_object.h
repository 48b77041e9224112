// An object class T living inside an outer object: the outer object owns the
// identity, the aggregate keeps its own non-delegating IUnknown.
#pragma once

#include "com/interface_map.h"
#include "com/module_lock.h"

namespace orvalis {

// T whose IUnknown is the outer object's. It holds no reference to the outer
// object: the outer object holds the aggregate.
template <class T>
class ContainedObject final : public T {
public:
    explicit ContainedObject(IUnknown* outer) : m_outer(outer) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return m_outer->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_outer->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_outer->Release(); }

private:
    IUnknown* m_outer;
};

template <class T>
class AggregatedObject final : public IUnknown {
public:
    explicit AggregatedObject(IUnknown* outer) : m_contained(outer) { lockModule(); }
    ~AggregatedObject() {
        m_contained.finalRelease();
        unlockModule();
    }
    AggregatedObject(const AggregatedObject&) = delete;
    AggregatedObject& operator=(const AggregatedObject&) = delete;

    // IID_IUnknown gives this inner IUnknown; every other IID goes through
    // T's map, whose pointers count on the outer object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<IUnknown*>(this);
            return S_OK;
        }
        return queryInterfaceFromMap(static_cast<T*>(&m_contained), T::interfaceMap, iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_contained.InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG remaining = m_contained.InternalRelease();
        if (remaining == 0) delete this;
        return remaining;
    }

private:
    ContainedObject<T> m_contained;
};

}  // namespace orvalis
