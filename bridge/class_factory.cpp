#include "bridge/class_factory.h"

#include "com/hresult_from_exception.h"
#include "com/module_lock.h"
#include "bridge/tag_port.h"

namespace orvalis {

// The first reference is the module's; the second is the first outside one.
ULONG STDMETHODCALLTYPE TagPortClassFactory::AddRef() {
    AcquireSRWLockExclusive(&m_countLock);
    const LONG count = ++m_refCount;
    if (count == 2) lockModule();
    ReleaseSRWLockExclusive(&m_countLock);
    return static_cast<ULONG>(count);
}

ULONG STDMETHODCALLTYPE TagPortClassFactory::Release() {
    AcquireSRWLockExclusive(&m_countLock);
    const LONG count = --m_refCount;
    if (count == 1) unlockModule();
    ReleaseSRWLockExclusive(&m_countLock);
    // The last reference: nobody else can reach the object any more.
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE TagPortClassFactory::CreateInstance(IUnknown* outer, REFIID iid,
                                                              void** out) try {
    if (!out) return E_POINTER;
    *out = nullptr;
    // An aggregate can hand its outer object only its inner IUnknown.
    if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    return createTagPort(outer, iid, out);
} catch (...) {
    return hresultFromCaughtException();
}

}  // namespace orvalis
