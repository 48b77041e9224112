// The class object of the driver component. It lives in static storage for
// the module's life; every outside reference to it holds the module loaded.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace orvalis {

class RfidDriverClassFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;
};

}  // namespace orvalis
