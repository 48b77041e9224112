// Registration of the module: its registry scripts (REGISTRY resources) run
// against the Windows registry, and its type library (TYPELIB 1).
#pragma once

#include <windows.h>

#include <string>

namespace orvalis {

// Per user, every key the scripts place under HKCR goes to
// HKEY_CURRENT_USER\Software\Classes instead, and the type library is
// registered for the current user where OLEAUT32 offers it.
enum class RegistrationScope { Machine, User };

// The module's full path; 260 characters or more fail with
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER).
HRESULT modulePath(HMODULE module, std::wstring& path);

// The module's whole registration and unregistration: the AppID script, the
// class script and the type library, stopping at the first failure.
HRESULT registerServer(HMODULE module, RegistrationScope scope);
HRESULT unregisterServer(HMODULE module, RegistrationScope scope);

}  // namespace orvalis
