// What the class objects of both servers answer alike: the two interfaces a
// class object has, and LockServer on the module's lock count. The reference
// count (how a reference holds the module) and CreateInstance (which objects,
// whether aggregated) stay each server's own.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace orvalis {

class ClassObject : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) final;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) final;
};

}  // namespace orvalis
