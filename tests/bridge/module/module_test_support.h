// What the module tests share: the files the build places next to the test
// program, child processes with their output, and the registry as a client
// of the 64-bit registry view reads it.
#pragma once

#include "bridge/guids.h"

#include <windows.h>
#include <objbase.h>

#include <optional>
#include <string>

namespace module_test {

inline constexpr wchar_t kProgId[] = L"AddIn.Orvalis.TagPort";

// The directory of the test program, and a file in it.
std::wstring testDirectory();
std::wstring besideTest(const std::wstring& name);

// Orvalis.TagPort.dll as the build copied it next to the test program.
std::wstring bridgePath();

struct ProcessResult {
    DWORD exitCode = 0;
    std::string output;  // stdout as bytes (UTF-8 from the programs under test)
    std::string errors;  // stderr
};

// Runs a command line to its end (a minute at most, then it is killed and
// the exit code is WAIT_TIMEOUT).
ProcessResult run(const std::wstring& commandLine);

// Program path in double quotes, for command lines.
std::wstring quoted(const std::wstring& text);

// The 64-bit system's regsvr32 with /s and the given switches.
DWORD regsvr32(const std::wstring& switches, const std::wstring& dll);

// dll-call (see dll_call.cpp): the export's HRESULT.
HRESULT dllCall(const std::wstring& dll, const wchar_t* action,
                const wchar_t* commandLine = nullptr);

// Where the class keys of one registration scope live.
enum class Scope { Machine, User };
HKEY scopeRoot(Scope scope);               // HKLM or HKCU
std::wstring classesPath(const std::wstring& below);  // Software\Classes\<below>

std::wstring clsidKeyPath();  // CLSID\{CLSID of OrvalisTagPort}
std::wstring typeLibKeyPath();  // TypeLib\{LIBID}

bool keyExists(HKEY root, const std::wstring& path);
std::optional<std::wstring> stringValue(HKEY root, const std::wstring& path,
                                        const wchar_t* name = nullptr);

// Removes every registration of the bridge, per user and per machine, the
// way the module itself unregisters (failures ignored: nothing may be there).
void removeBridgeRegistrations();

}  // namespace module_test
