/*
 * Loads the type information without a lock: threads that find the pointer empty may each load it,
 * and a compare-exchange decides whose result is kept.
 */
#include "com/type_info_holder.h"

#include "com/com_ptr.h"

namespace orvalis {

HRESULT TypeInfoHolder::get(ITypeInfo** out) noexcept {
    *out = nullptr;
    ITypeInfo* current = m_typeInfo.load(std::memory_order_acquire);
    if (!current) {
        ComPtr<ITypeLib> library;
        // A failure is not remembered, so the next call tries again.
        HRESULT hr = LoadRegTypeLib(m_libid, m_major, m_minor, LOCALE_NEUTRAL, library.put());
        if (FAILED(hr)) return hr;
        ComPtr<ITypeInfo> loaded;
        hr = library->GetTypeInfoOfGuid(m_iid, loaded.put());
        if (FAILED(hr)) return hr;
        ITypeInfo* expected = nullptr;
        // On success the reference held by `loaded` passes to m_typeInfo.
        if (m_typeInfo.compare_exchange_strong(expected, loaded.get(), std::memory_order_acq_rel)) {
            current = loaded.detach();
        } else {
            current = expected;  // another thread was first; ours is released
        }
    }
    // The caller's own reference, besides the holder's.
    current->AddRef();
    *out = current;
    return S_OK;
}

void TypeInfoHolder::release() noexcept {
    // Leaves null behind, so a repeated call releases nothing.
    if (ITypeInfo* held = m_typeInfo.exchange(nullptr, std::memory_order_acq_rel)) held->Release();
}

}  // namespace orvalis
