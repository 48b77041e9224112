#include "module_test_support.h"

#include "support/guid_text.h"

#include <utility>

namespace module_test {

namespace {

constexpr DWORD kProcessTimeoutMs = 60'000;
constexpr DWORD kPollMs = 10;

// Sole owner of a kernel handle: copying is disabled so that it is closed once. Both null and
// INVALID_HANDLE_VALUE count as empty, as CreateFileW reports failure with the latter.
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return m_handle; }
    HANDLE* put() noexcept {
        reset();
        return &m_handle;
    }
    void reset() noexcept {
        if (m_handle && m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    HANDLE m_handle = nullptr;
};

// Registry keys need RegCloseKey rather than CloseHandle. Unlike the handle wrapper, put does not
// close an earlier key, so each object is to be opened once.
class UniqueKey {
public:
    UniqueKey() noexcept = default;
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;
    ~UniqueKey() {
        if (m_key) RegCloseKey(m_key);
    }
    HKEY get() const noexcept { return m_key; }
    HKEY* put() noexcept { return &m_key; }

private:
    HKEY m_key = nullptr;
};

// The child writes into `write`; this side keeps `read` to itself.
bool createOutputPipe(UniqueHandle& read, UniqueHandle& write) {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    if (!CreatePipe(read.put(), write.put(), &inheritable, 0)) return false;
    // Both ends are created inheritable; clearing the flag on the read end keeps it out of the
    // child.
    return SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0) != FALSE;
}

// What the pipe holds now, without waiting for more.
void takeAvailable(HANDLE pipe, std::string& into) {
    DWORD available = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        // Asking for no more than the peeked count keeps ReadFile from blocking. The loop ends
        // once the pipe is empty or broken.
        std::string chunk(available, '\0');
        DWORD got = 0;
        if (!ReadFile(pipe, chunk.data(), available, &got, nullptr) || got == 0) return;
        into.append(chunk, 0, got);
    }
}

using registry_test::guidText;

}  // namespace

std::wstring testDirectory() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path, length);
    return directory.substr(0, directory.find_last_of(L'\\'));
}

std::wstring besideTest(const std::wstring& name) { return testDirectory() + L"\\" + name; }

std::wstring bridgePath() { return besideTest(L"Orvalis.TagPort.dll"); }

std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

ProcessResult run(const std::wstring& commandLine) {
    ProcessResult result;
    UniqueHandle outRead, outWrite, errRead, errWrite, input;
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    *input.put() = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr);
    if (!createOutputPipe(outRead, outWrite) || !createOutputPipe(errRead, errWrite)) {
        result.exitCode = GetLastError();
        return result;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = outWrite.get();
    startup.hStdError = errWrite.get();
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into its command line buffer, so it gets a modifiable copy.
    std::wstring mutableLine = commandLine;
    // No console of its own: the child writes into the pipes only.
    if (!CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &process)) {
        result.exitCode = GetLastError();
        result.errors = "CreateProcess failed";
        return result;
    }
    UniqueHandle processHandle, threadHandle;
    *processHandle.put() = process.hProcess;
    *threadHandle.put() = process.hThread;
    outWrite.reset();
    errWrite.reset();
    // Polled rather than read to the end: a process that Wine starts on the
    // child's behalf may inherit the pipes and keep them open long after.
    const ULONGLONG deadline = GetTickCount64() + kProcessTimeoutMs;
    for (;;) {
        // Draining both pipes in every round keeps a talkative child from blocking on a full pipe.
        // The drain also follows the wait that reports the exit, so output written just before it
        // is still collected.
        const DWORD wait = WaitForSingleObject(processHandle.get(), kPollMs);
        takeAvailable(outRead.get(), result.output);
        takeAvailable(errRead.get(), result.errors);
        if (wait == WAIT_OBJECT_0) break;
        if (GetTickCount64() > deadline) {
            // Termination is asynchronous: without the second wait GetExitCodeProcess could still
            // report the process as running.
            TerminateProcess(processHandle.get(), WAIT_TIMEOUT);
            WaitForSingleObject(processHandle.get(), INFINITE);
            break;
        }
    }
    GetExitCodeProcess(processHandle.get(), &result.exitCode);
    return result;
}

DWORD regsvr32(const std::wstring& switches, const std::wstring& dll) {
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring program = std::wstring(system) + L"\\regsvr32.exe";
    std::wstring line = quoted(program) + L" /s ";
    if (!switches.empty()) line += switches + L" ";
    return run(line + quoted(dll)).exitCode;
}

HRESULT dllCall(const std::wstring& dll, const wchar_t* action, const wchar_t* commandLine) {
    std::wstring line = quoted(besideTest(L"dll-call.exe")) + L" " + quoted(dll) + L" " + action;
    // Quoting the whole option keeps it one argument even when the text is empty or ends in a
    // blank, as in "--command-line=user ". A null text leaves the option out, which the child
    // tells apart from an empty one.
    if (commandLine) line += L" " + quoted(std::wstring(L"--command-line=") + commandLine);
    return static_cast<HRESULT>(run(line).exitCode);
}

HKEY scopeRoot(Scope scope) {
    return scope == Scope::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

std::wstring classesPath(const std::wstring& below) { return L"Software\\Classes\\" + below; }

std::wstring clsidKeyPath() { return L"CLSID\\" + guidText(orvalis::CLSID_OrvalisTagPort); }

std::wstring typeLibKeyPath() { return L"TypeLib\\" + guidText(orvalis::LIBID_OrvalisTagPortLib); }

bool keyExists(HKEY root, const std::wstring& path) {
    UniqueKey key;
    // The 64-bit view is requested explicitly; a 32-bit process would otherwise be redirected for
    // keys such as CLSID.
    return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.put()) ==
           ERROR_SUCCESS;
}

std::optional<std::wstring> stringValue(HKEY root, const std::wstring& path,
                                        const wchar_t* name) {
    UniqueKey key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.put()) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD type = 0;
    DWORD size = 0;
    // The first call only asks for the type and the size in bytes. With its terminator, L"1.0"
    // takes 8 bytes, gives 4 characters and ends as 3 once trailing nulls are stripped.
    if (RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    std::wstring data(size / sizeof(wchar_t), L'\0');
    if (RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    data.resize(size / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return data;
}

void removeBridgeRegistrations() {
    dllCall(bridgePath(), L"uninstall", L"user");
    dllCall(bridgePath(), L"unregister");
}

}  // namespace module_test
