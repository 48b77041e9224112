// MethodCatalogue: the bridge's own description of its thirteen methods, which
// answers the method questions of ILanguageExtender while no component
// extender is bound. Names come from the module's string table, UTF-16 as
// stored there.
#pragma once

#include <oaidl.h>

#include <string_view>

namespace orvalis {

class MethodCatalogue {
public:
    static constexpr long methodCount = 13;

    // Alias 0 English, 1 Russian; any other alias, or an index outside the
    // catalogue, has the empty name. Points into the loaded module's resources.
    static std::wstring_view methodName(long index, long alias) noexcept;

    // The unbound ILanguageExtender answers (argument forms of the slots); the
    // object has refused null answer pointers before.
    static HRESULT FindMethod(BSTR name, long* index) noexcept;
    static HRESULT GetMethodName(long index, long alias, BSTR* name) noexcept;
    static HRESULT GetNParams(long index, long* count) noexcept;
    static HRESULT HasRetVal(long index, BOOL* hasValue) noexcept;
    static HRESULT CallAsProc(long index) noexcept;
    // GetVersion and GetDescription answer with built-in values, the
    // description in Russian when russian is set.
    static HRESULT CallAsFunc(long index, VARIANT* result, SAFEARRAY** params,
                              bool russian) noexcept;
};

}  // namespace orvalis
