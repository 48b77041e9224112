// The class object of OrvalisTagPort. The module keeps one reference of its
// own that does not hold the module loaded; every reference beyond it does.
#pragma once

#include <unknwn.h>

namespace orvalis {

class TagPortClassFactory final : public IClassFactory {
public:
    TagPortClassFactory() noexcept = default;
    TagPortClassFactory(const TagPortClassFactory&) = delete;
    TagPortClassFactory& operator=(const TagPortClassFactory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    ~TagPortClassFactory() = default;

    // Interlocked: the class object is shared by every apartment.
    LONG m_refCount = 0;
};

}  // namespace orvalis
