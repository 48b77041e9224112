// dll-call: loads a COM server in a process of its own and calls one of its
// registration exports, as regsvr32 does but with the exact DllInstall command
// line the test asks for (a missing --command-line passes a null pointer).
//
//   dll-call DLL register | unregister | install | uninstall [--command-line=TEXT]
//
// Exit code: the export's HRESULT; 0x7FFFFFFF when the call could not be made.
#include <windows.h>

#include <cwchar>
#include <string_view>

namespace {

constexpr int kCallNotMade = 0x7FFFFFFF;
constexpr wchar_t kCommandLineOption[] = L"--command-line=";

using ServerFunction = HRESULT(STDAPICALLTYPE*)();
using InstallFunction = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);

template <class Function>
Function exportOf(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3 || argc > 4) return kCallNotMade;
    const wchar_t* commandLine = nullptr;
    if (argc == 4) {
        const std::size_t prefix = std::wcslen(kCommandLineOption);
        if (std::wcsncmp(argv[3], kCommandLineOption, prefix) != 0) return kCallNotMade;
        commandLine = argv[3] + prefix;
    }
    if (FAILED(OleInitialize(nullptr))) return kCallNotMade;
    HMODULE module = LoadLibraryW(argv[1]);
    if (!module) return kCallNotMade;

    const std::wstring_view action = argv[2];
    HRESULT hr = kCallNotMade;
    if (action == L"register" || action == L"unregister") {
        const char* name = action == L"register" ? "DllRegisterServer" : "DllUnregisterServer";
        if (auto function = exportOf<ServerFunction>(module, name)) hr = function();
    } else if (action == L"install" || action == L"uninstall") {
        if (auto function = exportOf<InstallFunction>(module, "DllInstall")) {
            hr = function(action == L"install", commandLine);
        }
    }
    FreeLibrary(module);
    OleUninitialize();
    return static_cast<int>(hr);
}
