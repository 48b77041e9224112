// IDispatch of a dual interface, served by the type information of that
// interface: the interface has no members of its own beyond IDispatch's.
#pragma once

#include "com/com_ptr.h"
#include "com/hresult_from_exception.h"
#include "com/type_info_holder.h"

namespace orvalis {

template <class Interface, TypeInfoHolder& typeInfo>
class DispatchImpl : public Interface {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** out) override try {
        if (index != 0) return DISP_E_BADINDEX;
        if (!out) return E_POINTER;
        return typeInfo.get(out);
    } catch (...) {
        return hresultFromCaughtException();
    }

    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override try {
        ComPtr<ITypeInfo> info;
        const HRESULT hr = typeInfo.get(info.put());
        if (FAILED(hr)) return hr;
        return info->GetIDsOfNames(names, count, ids);
    } catch (...) {
        return hresultFromCaughtException();
    }

    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception,
                                     UINT* argumentError) override try {
        ComPtr<ITypeInfo> info;
        const HRESULT hr = typeInfo.get(info.put());
        if (FAILED(hr)) return hr;
        return info->Invoke(static_cast<Interface*>(this), member, flags, params, result,
                            exception, argumentError);
    } catch (...) {
        return hresultFromCaughtException();
    }

protected:
    DispatchImpl() = default;
    ~DispatchImpl() = default;
};

}  // namespace orvalis
