// Registration of a COM server module: its registry scripts (REGISTRY
// resources) run against the Windows registry, and its type library
// (TYPELIB 1) when it has one.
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

// DllInstall's command line asks for per-user registration: "user" as the
// whole string, its ASCII letters in any case.
bool isUserSwitch(const wchar_t* commandLine);

// What a module registers: its two REGISTRY resources and the AppID that
// both scripts may name as %APPID%.
struct ServerScripts {
    UINT appIdScript;
    UINT classScript;
    const wchar_t* appId;  // in braces
    bool typeLibrary;      // TYPELIB 1 of the module file
};

// The module's whole registration and unregistration: the AppID script, the
// class script and the type library, stopping at the first failure.
HRESULT registerServer(HMODULE module, RegistrationScope scope, const ServerScripts& scripts);
HRESULT unregisterServer(HMODULE module, RegistrationScope scope, const ServerScripts& scripts);

}  // namespace orvalis
