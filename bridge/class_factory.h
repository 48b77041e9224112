// The class object of OrvalisTagPort. The module keeps one reference of its
// own that does not hold the module loaded; every reference beyond it does.
#pragma once

#include "com/class_object.h"

namespace orvalis {

class TagPortClassFactory final : public ClassObject {
public:
    TagPortClassFactory() noexcept = default;
    TagPortClassFactory(const TagPortClassFactory&) = delete;
    TagPortClassFactory& operator=(const TagPortClassFactory&) = delete;

    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;

private:
    ~TagPortClassFactory() = default;

    // The class object is shared by every apartment. The count and the module
    // lock it implies change together under m_countLock: with the count alone
    // interlocked, an AddRef 1 -> 2 racing a Release 2 -> 1 could leave the
    // module unlocked while a reference is held.
    SRWLOCK m_countLock = SRWLOCK_INIT;
    LONG m_refCount = 0;
};

}  // namespace orvalis
