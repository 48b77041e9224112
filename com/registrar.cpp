#include "com/registrar.h"

#include "com/registrar_script.h"

#include <oleauto.h>

#include <utility>
#include <vector>

namespace orvalis {

namespace {

using registry::KeyEntry;
using registry::KeyFlag;
using registry::Replacement;
using registry::RootKey;

HRESULT hresultFromWin32Status(LSTATUS status) {
    return HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
}

HRESULT hresultFromLastError() {
    const DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

std::u16string toU16(std::wstring_view text) { return {text.begin(), text.end()}; }
std::wstring toWide(std::u16string_view text) { return {text.begin(), text.end()}; }

class UniqueRegKey {
public:
    UniqueRegKey() noexcept = default;
    UniqueRegKey(const UniqueRegKey&) = delete;
    UniqueRegKey& operator=(const UniqueRegKey&) = delete;
    ~UniqueRegKey() { reset(); }

    HKEY get() const noexcept { return m_key; }
    HKEY* put() noexcept {
        reset();
        return &m_key;
    }
    void reset() noexcept {
        if (m_key) RegCloseKey(std::exchange(m_key, nullptr));
    }

private:
    HKEY m_key = nullptr;
};

// The key that stands for a script's root. Per user, HKCR is the user's own
// Software\Classes (created when registration needs it).
class ScriptRoots {
public:
    ScriptRoots(bool registering, RegistrationScope scope)
        : m_registering(registering), m_scope(scope) {}

    // nullptr with S_OK: nothing to remove below a root that does not exist.
    HRESULT open(RootKey root, HKEY& key) {
        key = nullptr;
        switch (root) {
        case RootKey::ClassesRoot:
            if (m_scope == RegistrationScope::Machine) {
                key = HKEY_CLASSES_ROOT;
                return S_OK;
            }
            return openUserClasses(key);
        case RootKey::CurrentUser: key = HKEY_CURRENT_USER; return S_OK;
        case RootKey::LocalMachine: key = HKEY_LOCAL_MACHINE; return S_OK;
        case RootKey::Users: key = HKEY_USERS; return S_OK;
        case RootKey::CurrentConfig: key = HKEY_CURRENT_CONFIG; return S_OK;
        }
        return E_UNEXPECTED;
    }

private:
    HRESULT openUserClasses(HKEY& key) {
        if (!m_userClasses.get()) {
            const wchar_t* path = L"Software\\Classes";
            const LSTATUS status =
                m_registering
                    ? RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0,
                                      KEY_READ | KEY_WRITE, nullptr, m_userClasses.put(), nullptr)
                    : RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ | KEY_WRITE,
                                    m_userClasses.put());
            if (status == ERROR_FILE_NOT_FOUND && !m_registering) return S_OK;
            if (status != ERROR_SUCCESS) return hresultFromWin32Status(status);
        }
        key = m_userClasses.get();
        return S_OK;
    }

    bool m_registering;
    RegistrationScope m_scope;
    UniqueRegKey m_userClasses;
};

HRESULT setString(HKEY key, const wchar_t* name, std::u16string_view data) {
    const std::wstring text = toWide(data);
    const LSTATUS status =
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    return hresultFromWin32Status(status);
}

bool isMissing(LSTATUS status) {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

HRESULT writeKey(HKEY root, const KeyEntry& entry) {
    const std::wstring path = toWide(entry.path);
    if (entry.flag == KeyFlag::ForceRemove) {
        const LSTATUS status = RegDeleteTreeW(root, path.c_str());
        if (status != ERROR_SUCCESS && !isMissing(status)) return hresultFromWin32Status(status);
    }
    UniqueRegKey key;
    const LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0,
                                           KEY_READ | KEY_WRITE, nullptr, key.put(), nullptr);
    if (status != ERROR_SUCCESS) return hresultFromWin32Status(status);
    if (entry.defaultValue) {
        if (HRESULT hr = setString(key.get(), nullptr, *entry.defaultValue); FAILED(hr)) return hr;
    }
    for (const registry::NamedValue& value : entry.values) {
        const std::wstring name = toWide(value.name);
        if (HRESULT hr = setString(key.get(), name.c_str(), value.data); FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT removeKey(HKEY root, const KeyEntry& entry) {
    const std::wstring path = toWide(entry.path);
    UniqueRegKey key;
    LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | KEY_WRITE, key.put());
    if (isMissing(status)) return S_OK;
    if (status != ERROR_SUCCESS) return hresultFromWin32Status(status);
    for (const registry::NamedValue& value : entry.values) {
        const std::wstring name = toWide(value.name);
        status = RegDeleteValueW(key.get(), name.c_str());
        if (status != ERROR_SUCCESS && !isMissing(status)) return hresultFromWin32Status(status);
    }
    if (entry.flag == KeyFlag::NoRemove) return S_OK;
    if (entry.flag == KeyFlag::ForceRemove) {
        key.reset();
        status = RegDeleteTreeW(root, path.c_str());
        return isMissing(status) ? S_OK : hresultFromWin32Status(status);
    }
    // A key that holds keys this script did not write stays.
    DWORD subkeys = 0;
    status = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return hresultFromWin32Status(status);
    key.reset();
    if (subkeys != 0) return S_OK;
    status = RegDeleteKeyW(root, path.c_str());
    return isMissing(status) ? S_OK : hresultFromWin32Status(status);
}

HRESULT loadScriptText(HMODULE module, UINT id, std::u16string& text) {
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), L"REGISTRY");
    if (!resource) return hresultFromLastError();
    HGLOBAL loaded = LoadResource(module, resource);
    const DWORD size = SizeofResource(module, resource);
    const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (!bytes) return hresultFromLastError();
    text.clear();
    if (size == 0) return S_OK;
    const int length = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), nullptr, 0);
    if (length <= 0) return hresultFromLastError();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), wide.data(), length);
    text = toU16(wide);
    return S_OK;
}

// Registration runs with the system default locale on the calling thread.
class SystemThreadLocale {
public:
    SystemThreadLocale() : m_previous(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    SystemThreadLocale(const SystemThreadLocale&) = delete;
    SystemThreadLocale& operator=(const SystemThreadLocale&) = delete;
    ~SystemThreadLocale() { SetThreadLocale(m_previous); }

private:
    LCID m_previous;
};

// The path with every single quote doubled: the scripts quote it.
std::u16string quotedForScript(std::wstring_view path) {
    std::u16string result;
    for (wchar_t c : path) {
        result.push_back(static_cast<char16_t>(c));
        if (c == L'\'') result.push_back(u'\'');
    }
    return result;
}

std::vector<Replacement> appIdReplacements(const ServerScripts& scripts) {
    return {{u"APPID", toU16(scripts.appId)}};
}

HRESULT classReplacements(HMODULE module, const ServerScripts& scripts,
                          std::vector<Replacement>& replacements) {
    std::wstring path;
    if (HRESULT hr = modulePath(module, path); FAILED(hr)) return hr;
    const std::u16string quoted = quotedForScript(path);
    replacements = {{u"MODULE", quoted}, {u"MODULE_RAW", quoted},
                    {u"APPID", toU16(scripts.appId)}};
    return S_OK;
}

using TypeLibRegisterFn = HRESULT(WINAPI*)(ITypeLib*, LPOLESTR, LPOLESTR);
using TypeLibUnregisterFn = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);

// The per-user calls exist only in newer OLEAUT32 builds: looked up by name.
template <class Fn>
Fn perUserTypeLibCall(const char* name) {
    HMODULE oleaut = GetModuleHandleW(L"OLEAUT32.DLL");
    if (!oleaut) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(oleaut, name)));
}

class UniqueTypeLib {
public:
    UniqueTypeLib() noexcept = default;
    UniqueTypeLib(const UniqueTypeLib&) = delete;
    UniqueTypeLib& operator=(const UniqueTypeLib&) = delete;
    ~UniqueTypeLib() {
        if (m_lib) m_lib->Release();
    }
    ITypeLib* get() const noexcept { return m_lib; }
    ITypeLib** put() noexcept { return &m_lib; }

private:
    ITypeLib* m_lib = nullptr;
};

HRESULT registerTypeLib(HMODULE module, RegistrationScope scope) {
    std::wstring path;
    if (HRESULT hr = modulePath(module, path); FAILED(hr)) return hr;
    UniqueTypeLib library;
    if (HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.put()); FAILED(hr)) return hr;
    TypeLibRegisterFn registerFn = RegisterTypeLib;
    if (scope == RegistrationScope::User) {
        if (auto forUser = perUserTypeLibCall<TypeLibRegisterFn>("RegisterTypeLibForUser")) {
            registerFn = forUser;
        }
    }
    return registerFn(library.get(), path.data(), nullptr);
}

HRESULT unregisterTypeLib(HMODULE module, RegistrationScope scope) {
    std::wstring path;
    if (HRESULT hr = modulePath(module, path); FAILED(hr)) return hr;
    UniqueTypeLib library;
    if (HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.put()); FAILED(hr)) return hr;
    TLIBATTR* attributes = nullptr;
    if (HRESULT hr = library.get()->GetLibAttr(&attributes); FAILED(hr)) return hr;
    const TLIBATTR attr = *attributes;
    library.get()->ReleaseTLibAttr(attributes);
    TypeLibUnregisterFn unregisterFn = UnRegisterTypeLib;
    if (scope == RegistrationScope::User) {
        if (auto forUser = perUserTypeLibCall<TypeLibUnregisterFn>("UnRegisterTypeLibForUser")) {
            unregisterFn = forUser;
        }
    }
    return unregisterFn(attr.guid, attr.wMajorVerNum, attr.wMinorVerNum, attr.lcid, attr.syskind);
}

// Writes (registering) or removes (not registering) what a parsed script
// names. Registration deletes a ForceRemove key's tree before writing it;
// unregistration leaves NoRemove keys and keys that still have subkeys.
HRESULT applyRegistryScript(const std::vector<KeyEntry>& keys, bool registering,
                            RegistrationScope scope) {
    ScriptRoots roots(registering, scope);
    auto apply = [&](const KeyEntry& entry) {
        HKEY root = nullptr;
        if (HRESULT hr = roots.open(entry.root, root); FAILED(hr)) return hr;
        if (!root) return S_OK;
        return registering ? writeKey(root, entry) : removeKey(root, entry);
    };
    // Keys come parents first: written in that order, removed in reverse.
    if (registering) {
        for (const KeyEntry& entry : keys) {
            if (HRESULT hr = apply(entry); FAILED(hr)) return hr;
        }
    } else {
        for (auto entry = keys.rbegin(); entry != keys.rend(); ++entry) {
            if (HRESULT hr = apply(*entry); FAILED(hr)) return hr;
        }
    }
    return S_OK;
}

// Loads REGISTRY resource `id` from the module, expands the replacements,
// parses the text and applies it.
HRESULT runRegistryScript(HMODULE module, UINT id, const std::vector<Replacement>& replacements,
                          bool registering, RegistrationScope scope) {
    std::u16string text;
    if (HRESULT hr = loadScriptText(module, id, text); FAILED(hr)) return hr;
    std::u16string expanded;
    if (registry::expandReplacements(text, replacements, expanded) != registry::ScriptError::None) {
        return DISP_E_EXCEPTION;
    }
    std::vector<KeyEntry> keys;
    if (registry::parseRegistryScript(expanded, keys) != registry::ScriptError::None) {
        return DISP_E_EXCEPTION;
    }
    return applyRegistryScript(keys, registering, scope);
}

}  // namespace

HRESULT modulePath(HMODULE module, std::wstring& path) {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH);
    if (length == 0) return hresultFromLastError();
    if (length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    path.assign(buffer, length);
    return S_OK;
}

bool isUserSwitch(const wchar_t* commandLine) {
    static constexpr wchar_t user[] = L"user";
    std::size_t i = 0;
    for (; commandLine[i] != L'\0'; ++i) {
        if (i == 4) return false;
        wchar_t c = commandLine[i];
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != user[i]) return false;
    }
    return i == 4;
}

HRESULT registerServer(HMODULE module, RegistrationScope scope, const ServerScripts& scripts) {
    SystemThreadLocale locale;
    HRESULT hr =
        runRegistryScript(module, scripts.appIdScript, appIdReplacements(scripts), true, scope);
    if (FAILED(hr)) return hr;
    std::vector<Replacement> replacements;
    if (hr = classReplacements(module, scripts, replacements); FAILED(hr)) return hr;
    if (hr = runRegistryScript(module, scripts.classScript, replacements, true, scope); FAILED(hr)) {
        return hr;
    }
    // The class belongs to no component categories: nothing to register.
    return scripts.typeLibrary ? registerTypeLib(module, scope) : S_OK;
}

HRESULT unregisterServer(HMODULE module, RegistrationScope scope, const ServerScripts& scripts) {
    SystemThreadLocale locale;
    std::vector<Replacement> replacements;
    HRESULT hr = classReplacements(module, scripts, replacements);
    if (FAILED(hr)) return hr;
    if (hr = runRegistryScript(module, scripts.classScript, replacements, false, scope);
        FAILED(hr)) {
        return hr;
    }
    if (scripts.typeLibrary) {
        if (hr = unregisterTypeLib(module, scope); FAILED(hr)) return hr;
    }
    return runRegistryScript(module, scripts.appIdScript, appIdReplacements(scripts), false, scope);
}

}  // namespace orvalis
