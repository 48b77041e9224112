// The class object of the driver component. It lives in static storage for
// the module's life; every outside reference to it holds the module loaded.
#pragma once

#include "com/class_object.h"

namespace orvalis {

class RfidDriverClassFactory final : public ClassObject {
public:
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
};

}  // namespace orvalis
