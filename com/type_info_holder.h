// Type information of one interface, loaded from its registered type library
// on first use and kept until release() (the module calls it at unload).
#pragma once

// oleauto.h relies on the Windows base types being declared first.
#include <windows.h>
#include <oleauto.h>

#include <atomic>

namespace orvalis {

class TypeInfoHolder {
public:
    constexpr TypeInfoHolder(const GUID& libid, WORD major, WORD minor, const IID& iid) noexcept
        : m_libid(libid), m_iid(iid), m_major(major), m_minor(minor) {}
    TypeInfoHolder(const TypeInfoHolder&) = delete;
    TypeInfoHolder& operator=(const TypeInfoHolder&) = delete;

    // A new reference in *out, or the failure of loading the library.
    HRESULT get(ITypeInfo** out) noexcept;
    void release() noexcept;

private:
    const GUID& m_libid;
    const IID& m_iid;
    WORD m_major;
    WORD m_minor;
    // Objects of different apartments may ask first at the same time.
    std::atomic<ITypeInfo*> m_typeInfo{nullptr};
};

}  // namespace orvalis
