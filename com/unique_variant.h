// Owning VARIANT, cleared with VariantClear.
#pragma once

// oleauto.h relies on the Windows base types being declared first.
#include <windows.h>
#include <oleauto.h>

namespace orvalis {

class UniqueVariant {
public:
    UniqueVariant() noexcept { VariantInit(&m_value); }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;
    ~UniqueVariant() { VariantClear(&m_value); }

    VARIANT* get() noexcept { return &m_value; }
    VARIANT* operator->() noexcept { return &m_value; }

private:
    VARIANT m_value;
};

}  // namespace orvalis
