// tagport-probe: connects to the AddIn "AddIn.Orvalis.TagPort" the way
// 1C:Enterprise connects an equipment driver, and prints what it answers,
// with the files the registry names for the bridge and for the driver
// implementation component, and whether the bridge can bind that component.
//
//   tagport-probe [--locale NAME] [--allow-unbound] [--device-test HOST:PORT | --com N]
//       NAME defaults to "eng"; "rus" for Russian
//   tagport-probe --help | --version
//
// With --device-test or --com it then runs the driver's SetParameter,
// DeviceTest, Open, DownloadTable and Close through the bridge against that
// reader and prints what each returned.
//
// Exit code 0 when every step succeeded and the component is bound (or
// unbound with --allow-unbound); 1 with the failing step, its HRESULT and
// what usually causes it on the error output, or a device step that
// returned false (with GetLastError's words); 2 for a command line it does
// not understand; 3 when every step succeeded but the component is unbound.
#include "com/addin_interfaces.h"
#include "bridge/guids.h"
#include "tavoro_version.h"

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace {

using orvalis::IInitDone;
using orvalis::ILanguageExtender;
using orvalis::ILocale;

// Walks through an installed bridge step by step and prints each answer. wmain parses the command
// line, opens a COM apartment and calls probe, which resolves the ProgID, tries the component by
// itself, and then drives the bridge from Init through its method table to Done. A failing HRESULT
// on the bridge's side is thrown as StepFailure and unwinds through the owning wrappers to wmain,
// which prints it. Two outcomes travel as values instead: a component that cannot be bound comes
// back as a Binding with its reason, and a driver that answers false comes back as false.
constexpr wchar_t kProgId[] = L"AddIn.Orvalis.TagPort";
constexpr wchar_t kComponentProgId[] = L"AddIn.Orvalis.RfidDriver_Impl";
constexpr wchar_t kUnbound[] = L"unbound: only the built-in catalogue answers";
// Sizes the array passed to GetDescription and bounds the loop that prints it, so the two stay in
// step.
constexpr long kDescriptionParameters = 7;
// The contexts in which the bridge creates the component.
constexpr DWORD kAnyServerContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// wmain returns these values unchanged as the process exit code, so scripts depend on the numbers.
// The suffix in kUnboundExit keeps it apart from the string kUnbound.
enum ExitCode : int { kSucceeded = 0, kStepFailed = 1, kUsage = 2, kUnboundExit = 3 };

// The second line is indented by seven columns to stand under the text that follows "usage: ",
// which wmain puts in front on an error. There is no final newline because both users of the text
// add one.
constexpr wchar_t kUsageText[] =
    L"tagport-probe [--locale NAME] [--allow-unbound] [--device-test HOST:PORT | --com N]\n"
    L"       tagport-probe --help | --version\n"
    L"  --locale NAME         the SetLocale name (default eng; rus for Russian)\n"
    L"  --allow-unbound       an install without the driver component is no failure\n"
    L"  --device-test HOST:PORT, --com N\n"
    L"                        then SetParameter, DeviceTest, Open, DownloadTable and Close\n"
    L"                        through the bridge against that reader, each result printed";

// Two steps are needed because ## stops its operand from being expanded: used directly, it would
// glue L to the name TAVORO_VERSION_TEXT instead of to the version string.
#define TAVORO_WIDEN2(text) L##text
#define TAVORO_WIDEN(text) TAVORO_WIDEN2(text)
#define TAVORO_VERSION_WIDE TAVORO_WIDEN(TAVORO_VERSION_TEXT)

// A console gets the text as UTF-16, whatever its code page; a pipe or a file
// gets UTF-8 bytes.
void write(DWORD handleId, const std::wstring& text) {
    const HANDLE handle = GetStdHandle(handleId);
    DWORD written = 0;
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, which is how a redirected output is told
    // from a console.
    if (GetConsoleMode(handle, &mode)) {
        WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    // The first conversion only measures. The length is passed explicitly, so no terminating null
    // is counted or written out.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    // Zero means empty text or a failed conversion; either way nothing is written.
    if (size <= 0) return;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                        size, nullptr, nullptr);
    WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void print(const std::wstring& line) { write(STD_OUTPUT_HANDLE, line + L"\n"); }

std::wstring hex(HRESULT hr) {
    wchar_t text[16];
    // The text needs 11 of the 16 characters: "0x", eight digits and the null. The cast prints the
    // signed HRESULT as its bit pattern, such as 0x80070005.
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// What an HRESULT of the bridge's activation (ProgID, class, file) usually
// means on an installation, and what to do about it.
struct Hint {
    HRESULT hr;
    const wchar_t* text;
};

// The casts are required because these constants exceed the range of a signed 32-bit long, and
// braces refuse a narrowing conversion. The 0x8007 codes wrap a Win32 error in their low 16 bits:
// 0x8007007E holds 0x7E, error 126.
constexpr Hint kHints[] = {
    {static_cast<HRESULT>(0x800401F3L),  // CO_E_CLASSSTRING
     L"AddIn.Orvalis.TagPort is not registered for this account: run register-machine.cmd "
     L"as administrator, or register-user.cmd"},
    {static_cast<HRESULT>(0x80040154L),  // REGDB_E_CLASSNOTREG
     L"the ProgID names a class that the 64-bit registry does not hold (registered with a "
     L"32-bit regsvr32, or half removed): register again with register-machine.cmd or "
     L"register-user.cmd"},
    {static_cast<HRESULT>(0x8007007EL),  // ERROR_MOD_NOT_FOUND
     L"the registered file, or a DLL it needs, cannot be found"},
    {static_cast<HRESULT>(0x80070002L),  // ERROR_FILE_NOT_FOUND
     L"the registered file cannot be found"},
    {static_cast<HRESULT>(0x80070005L),  // E_ACCESSDENIED
     L"access denied: this account may not read the registered file, its folder or the "
     L"registry key"},
    {static_cast<HRESULT>(0x800700C1L),  // ERROR_BAD_EXE_FORMAT
     L"the registered file is not a 64-bit DLL: register the x64 folder's Orvalis.TagPort.dll"},
};

constexpr wchar_t kBridgeFileMissing[] =
    L"the registered Orvalis.TagPort.dll is not there: its folder was moved or deleted; "
    L"register it again from where it is now";

// A code outside the table gives an empty string, and wmain then leaves out the hint line.
std::wstring hintFor(HRESULT hr) {
    for (const Hint& hint : kHints)
        if (hint.hr == hr) return hint.text;
    return {};
}

// A failed step: named with its HRESULT and, where one is known, its usual
// cause; ends the probe.
struct StepFailure {
    // Not owned: the pointer is read in wmain after the throwing function has been left, so it
    // must point to a string literal, as the callers here pass.
    const wchar_t* step;
    HRESULT hr;
    std::wstring hint;
};

// Success codes other than S_OK pass, S_FALSE among them; where that matters checkFound is used.
void check(const wchar_t* step, HRESULT hr) {
    if (FAILED(hr)) throw StepFailure{step, hr, {}};
}

// The hints describe activation only. Steps on a live object use check, since the same HRESULT
// from a method call need not have the registration as its cause.
void checkActivation(const wchar_t* step, HRESULT hr) {
    if (FAILED(hr)) throw StepFailure{step, hr, hintFor(hr)};
}

// S_FALSE from FindMethod: the name matches nothing, so the platform could
// not call the method either.
void checkFound(const wchar_t* step, HRESULT hr) {
    // S_FALSE is a success code, so FAILED would let it through and CallAsFunc would be given an
    // index that names no method.
    if (hr != S_OK) throw StepFailure{step, hr, {}};
}

// Owns one COM reference and releases it at the end of its scope, also when a StepFailure unwinds.
// Copying is disabled because a copy would release the same reference twice. The arrow operator
// does not test for null, so a Ptr is used only after the call that filled it has been checked.
template <class Interface>
class Ptr {
public:
    Ptr() = default;
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    ~Ptr() { reset(); }
    Interface* operator->() const { return m_ptr; }
    Interface* get() const { return m_ptr; }
    // For an out parameter. The reference held so far is released first, which lets one Ptr serve
    // several queries in turn, as in bindComponent.
    void** put() {
        reset();
        return reinterpret_cast<void**>(&m_ptr);
    }
    void reset() {
        // The member is cleared before Release runs, so a second reset, such as the destructor's
        // after an explicit one, finds null and does nothing.
        if (m_ptr) std::exchange(m_ptr, nullptr)->Release();
    }

private:
    Interface* m_ptr = nullptr;
};

// Owns a BSTR, whether allocated here for an argument or received from a callee through put.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const wchar_t* text) : m_text(SysAllocString(text)) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(m_text); }
    BSTR get() const { return m_text; }
    BSTR* put() {
        // Frees the old string and leaves null before the address is handed out, so a callee that
        // fails without writing leaves nothing stale. SysFreeString accepts null.
        SysFreeString(std::exchange(m_text, nullptr));
        return &m_text;
    }
    // The stored length is used instead of a search for the null, so embedded nulls survive; a
    // null BSTR reads as empty text.
    std::wstring text() const { return m_text ? std::wstring(m_text, SysStringLen(m_text)) : L""; }

private:
    BSTR m_text = nullptr;
};

// Initialised to VT_EMPTY from the start, so the VariantClear in the destructor is valid even when
// no call filled it, and frees whatever string or interface a call put there.
class Variant {
public:
    Variant() { VariantInit(&m_value); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { VariantClear(&m_value); }
    VARIANT* get() { return &m_value; }

private:
    VARIANT m_value;
};

// The parameter block of CallAsFunc and GetInfo: a one-dimensional SAFEARRAY of VARIANTs with
// lower bound 0. Its elements start as VT_EMPTY; inputs are set before a call, and outputs are
// read from the same array after it.
class VariantArray {
public:
    explicit VariantArray(ULONG count) : m_array(SafeArrayCreateVector(VT_VARIANT, 0, count)) {
        // Throwing here means that the other members can rely on m_array being set.
        if (!m_array) throw StepFailure{L"SafeArrayCreateVector", E_OUTOFMEMORY, {}};
    }
    VariantArray(const VariantArray&) = delete;
    VariantArray& operator=(const VariantArray&) = delete;
    ~VariantArray() { SafeArrayDestroy(m_array); }
    // The interfaces take the address of the array handle. The destructor destroys the array that
    // the handle names by then.
    SAFEARRAY** put() { return &m_array; }

    void set(LONG index, const wchar_t* text) {
        Variant value;
        value.get()->vt = VT_BSTR;
        value.get()->bstrVal = SysAllocString(text);
        // SafeArrayPutElement stores a copy, string included, so the local Variant still frees its
        // own.
        SafeArrayPutElement(m_array, &index, value.get());
    }
    // Copies as well, which is why deviceTest can pass one device ID to both DownloadTable and
    // Close.
    void setVariant(LONG index, VARIANT& value) { SafeArrayPutElement(m_array, &index, &value); }

    std::wstring elementText(LONG index) {
        Variant value;
        if (FAILED(SafeArrayGetElement(m_array, &index, value.get()))) return L"(unreadable)";
        return describe(*value.get());
    }

    // Strings are quoted so that an empty string, shown as "", differs from an element that was
    // never filled, shown as (empty). Types without a case show their number: a double (VT_R8)
    // prints as (type 5).
    static std::wstring describe(const VARIANT& value) {
        switch (value.vt) {
        case VT_EMPTY: return L"(empty)";
        case VT_BSTR:
            return L"\"" + std::wstring(value.bstrVal ? value.bstrVal : L"") + L"\"";
        case VT_I4: return std::to_wstring(value.lVal);
        case VT_BOOL: return value.boolVal ? L"true" : L"false";
        default: return L"(type " + std::to_wstring(value.vt) + L")";
        }
    }

private:
    SAFEARRAY* m_array;
};

// The platform's connection object as far as a driver's Init sees it: an
// IDispatch that has no members.
class Connection final : public IDispatch {
public:
    // IDispatch is the only base, so one pointer serves both interfaces. As COM requires, the out
    // pointer is nulled on refusal and a reference is counted on success.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refCount; }
    // Never deletes the object at zero, because it is a local variable and not allocated on the
    // heap.
    ULONG STDMETHODCALLTYPE Release() override { return --m_refCount; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        // A driver that asks the connection for a property by name is told here that the name is
        // unknown.
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*,
                                     EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

private:
    // Lives on main's stack for the whole probe; the count is only watched.
    ULONG m_refCount = 1;
};

std::wstring guidText(REFGUID guid) {
    // A GUID in braces takes 38 characters plus the null, so 40 are enough.
    wchar_t text[40];
    if (!StringFromGUID2(guid, text, 40)) return L"?";
    return text;
}

// The file COM loads for a class in this process: the InprocServer32 value,
// environment strings expanded; empty when the class names none.
std::wstring registeredFile(REFCLSID clsid) {
    // HKEY_CLASSES_ROOT merges the registrations of the user and of the machine, so a class
    // registered either way is found.
    const std::wstring keyPath = L"CLSID\\" + guidText(clsid) + L"\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return {};
    DWORD type = REG_NONE;
    DWORD size = 0;
    std::wstring value;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // The size is in bytes, and the registry may hold a string without its terminating null.
        // The extra element supplies one: 20 bytes give 10 characters and one spare.
        value.assign(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                             &size) != ERROR_SUCCESS)
            value.clear();
    }
    RegCloseKey(key);
    // Cuts the buffer at its first null. A value that was missing, unreadable or of another type
    // is empty here and stays empty.
    value.resize(std::wcslen(value.c_str()));
    if (type == REG_EXPAND_SZ && !value.empty()) {
        std::wstring expanded(32768, L'\0');
        const DWORD length = ExpandEnvironmentStringsW(value.c_str(), expanded.data(),
                                                       static_cast<DWORD>(expanded.size()));
        // The returned length counts the null, and a length above the buffer size means that the
        // result did not fit. The unexpanded value is then kept.
        if (length > 0 && length <= expanded.size()) value.assign(expanded.c_str());
    }
    // The file functions called in fileState want a bare path, so a surrounding pair of quotes is
    // dropped. The size test keeps a single quote character from counting as a pair.
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
        value = value.substr(1, value.size() - 2);
    return value;
}

// Each reason ends in a comma so that the number can follow: 193 becomes "not a valid 64-bit DLL,
// Win32 error 193". Codes without a reason show the number alone.
std::wstring win32Text(DWORD error) {
    const wchar_t* reason = L"";
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: reason = L"no such file, "; break;
    case ERROR_ACCESS_DENIED: reason = L"access denied, "; break;
    case ERROR_BAD_EXE_FORMAT: reason = L"not a valid 64-bit DLL, "; break;
    case ERROR_MOD_NOT_FOUND: reason = L"a DLL it needs is missing, "; break;
    default: break;
    }
    return reason + std::wstring(L"Win32 error ") + std::to_wstring(error);
}

struct FileState {
    std::wstring report;
    // True also for a file that is there but does not load; probe uses it to tell a missing bridge
    // file from other activation failures.
    bool present = false;
};

// Whether the file is there and, when asked, whether it loads into this
// 64-bit process the way COM loads an in-process server.
FileState fileState(const std::wstring& path, bool tryLoad) {
    if (path.empty()) return {L"none registered (the class has no InprocServer32)", false};
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return {path + L" (missing: " + win32Text(GetLastError()) + L")", false};
    if (!tryLoad) return {path + L" (present)", true};
    // With this flag Windows looks for the DLLs that the file needs in the file's own folder
    // first, instead of in the probe's. The module is freed at once, as only the outcome counts.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return {path + L" (present, does not load: " + win32Text(GetLastError()) + L")", true};
    FreeLibrary(module);
    return {path + L" (present, loads)", true};
}

// The bridge binds the component silently; the probe takes the same steps
// once more to show their outcome.
struct Binding {
    bool bound = false;
    std::wstring detail;  // why unbound, or what a bound component lacks
};

// Returns failures instead of throwing them, because an install without the component can be
// acceptable and probe decides that at its end. Every reference taken here is released on return,
// before probe creates the bridge object.
Binding bindComponent() {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(kComponentProgId, &clsid);
    if (FAILED(hr)) {
        print(L"Component:      " + std::wstring(kComponentProgId) + L" is not registered");
        return {false, L"CLSIDFromProgID: HRESULT " + hex(hr)};
    }
    print(L"Component:      " + std::wstring(kComponentProgId) + L" -> " + guidText(clsid));
    // Only reported, not a condition: a component that runs as a separate server has no
    // InprocServer32 and may still bind below.
    print(L"Component file: " + fileState(registeredFile(clsid), true).report);

    Ptr<IUnknown> component;
    hr = CoCreateInstance(clsid, nullptr, kAnyServerContext, IID_IUnknown, component.put());
    if (FAILED(hr)) return {false, L"CoCreateInstance: HRESULT " + hex(hr)};
    // Brings an object that is only loaded into its running state before its driver interface is
    // asked for. Objects that do not support IRunnableObject pass unchanged.
    hr = OleRun(component.get());
    if (FAILED(hr)) return {false, L"OleRun: HRESULT " + hex(hr)};
    Ptr<IDispatch> driver;
    hr = component->QueryInterface(orvalis::IID_IRfidDriver, driver.put());
    if (FAILED(hr))
        return {false, L"no driver dispatch interface " + guidText(orvalis::IID_IRfidDriver) +
                           L": HRESULT " + hex(hr)};

    // The component counts as bound from here on. The two queries below only add remarks, which
    // start with a semicolon because probe appends them to its "bound" sentence.
    Binding binding{true, {}};
    Ptr<IUnknown> part;
    if (FAILED(driver->QueryInterface(orvalis::IID_ILanguageExtender, part.put())))
        binding.detail += L"; no ILanguageExtender: the built-in catalogue answers the methods";
    if (FAILED(driver->QueryInterface(orvalis::IID_IInitDone, part.put())))
        binding.detail += L"; no IInitDone: Init fails with E_POINTER";
    return binding;
}

// The reader the device test talks to: TCP "HOST:PORT" or COM port N.
struct DeviceTarget {
    // When false, host stays empty and port holds the COM number.
    bool tcp = true;
    std::wstring host;
    std::wstring port;  // TCP port or COM number, as given
};

// One method of the platform's kind: found by name, called with CallAsFunc
// on an array of `count` parameters that the caller fills and reads back.
Variant* callMethod(ILanguageExtender* extender, const wchar_t* name, VariantArray& params,
                    Variant& result) {
    // The method name also serves as the step name, so a failure reads as "Open failed". Success
    // here only means that the call went through; whether the driver agreed is in result, which
    // the callers pass to report.
    long index = -1;
    Bstr methodName(name);
    checkFound(name, extender->FindMethod(methodName.get(), &index));
    check(name, extender->CallAsFunc(index, result.get(), params.put()));
    return &result;
}

bool resultIsTrue(Variant& result) {
    // The type is tested first because boolVal has no meaning in a VARIANT of another type; an
    // empty result therefore counts as false.
    return result.get()->vt == VT_BOOL && result.get()->boolVal != VARIANT_FALSE;
}

// GetLastError's code and words, for a step that returned false.
std::wstring lastErrorOf(ILanguageExtender* extender) {
    // The code is the return value, while the words arrive in the single parameter. A code of 5 is
    // shown as (5), followed by the quoted words.
    VariantArray params(1);
    Variant code;
    callMethod(extender, L"GetLastError", params, code);
    return L"(" + VariantArray::describe(*code.get()) + L") " + params.elementText(0);
}

// Prints one step's outcome; false when the driver said false.
bool report(ILanguageExtender* extender, const std::wstring& label, Variant& result,
            const std::wstring& detail) {
    const bool ok = resultIsTrue(result);
    std::wstring line = label;
    // Pads the label to the 16 columns that the other lines use, so "Open:" gets 11 spaces. The
    // maximum keeps resize from cutting off a longer label.
    line.resize(std::max<std::size_t>(line.size(), 16), L' ');
    line += VariantArray::describe(*result.get());
    if (ok && !detail.empty()) line += L"  " + detail;
    // Asked before any further driver call, so that the words belong to this step.
    if (!ok) line += L"  " + lastErrorOf(extender);
    print(line);
    return ok;
}

// SetParameter, DeviceTest, Open, DownloadTable, Close; false at the first
// step the driver answers false (Close still runs after an Open).
bool deviceTest(ILanguageExtender* extender, const DeviceTarget& target) {
    const std::pair<const wchar_t*, std::wstring> parameters[] = {
        {L"Transport", target.tcp ? L"TCP" : L"COM"},
        {target.tcp ? L"Host" : L"ComPort", target.tcp ? target.host : target.port},
        {L"TcpPort", target.port},
    };
    for (const auto& [name, value] : parameters) {
        // The table always has three rows, but a COM link needs two: for COM 3 these are Transport
        // = COM and ComPort = 3.
        if (!target.tcp && std::wcscmp(name, L"TcpPort") == 0) continue;
        VariantArray params(2);
        params.set(0, name);
        params.set(1, value.c_str());
        Variant result;
        callMethod(extender, L"SetParameter", params, result);
        if (!report(extender, L"SetParameter:", result, std::wstring(name) + L" = " + value)) return false;
    }
    {
        VariantArray params(2);
        Variant result;
        callMethod(extender, L"DeviceTest", params, result);
        if (!report(extender, L"DeviceTest:", result, params.elementText(0))) return false;
    }
    VariantArray opened(1);
    Variant openResult;
    callMethod(extender, L"Open", opened, openResult);
    // Nothing was opened, so there is nothing to close and the test ends here.
    if (!report(extender, L"Open:", openResult, L"DeviceID " + opened.elementText(0))) return false;
    Variant deviceId;
    {
        LONG first = 0;
        // Fetches the ID as a VARIANT and not as text, so that DownloadTable and Close get back
        // the type the driver handed out.
        SafeArrayGetElement(*opened.put(), &first, deviceId.get());
    }
    // Remembers the outcome of DownloadTable instead of returning on it, since the opened device
    // still has to be closed.
    bool ok = true;
    {
        VariantArray params(2);
        params.setVariant(0, *deviceId.get());
        Variant result;
        callMethod(extender, L"DownloadTable", params, result);
        const std::wstring table = params.elementText(1);
        std::size_t tags = 0;
        // The space after the name keeps a longer element name such as <Tags from being counted,
        // and each search resumes one character past the last hit. An answer that is not a string
        // contains no match and gives 0.
        for (std::size_t at = table.find(L"<Tag "); at != std::wstring::npos; at = table.find(L"<Tag ", at + 1))
            ++tags;
        ok = report(extender, L"DownloadTable:", result, std::to_wstring(tags) + L" tags");
        if (ok) {
            Variant raw;
            LONG second = 1;
            SafeArrayGetElement(*params.put(), &second, raw.get());
            if (raw.get()->vt == VT_BSTR && raw.get()->bstrVal) {
                // Read again from the array because elementText adds quotes. Trailing newlines are
                // removed since print appends one.
                std::wstring text(raw.get()->bstrVal, SysStringLen(raw.get()->bstrVal));
                while (!text.empty() && text.back() == L'\n') text.pop_back();
                print(text);
            }
        }
    }
    VariantArray closing(1);
    closing.setVariant(0, *deviceId.get());
    Variant closed;
    callMethod(extender, L"Close", closing, closed);
    // report stands first so that the outcome of Close is printed even after a failed
    // DownloadTable; with the operands swapped, && would skip it.
    return report(extender, L"Close:", closed, L"") && ok;
}

// A null target means no device test. Returns the exit code for runs that reach an end, and throws
// StepFailure when a call on the bridge fails.
int probe(const std::wstring& locale, bool allowUnbound, const DeviceTarget* target) {
    CLSID clsid;
    checkActivation(L"CLSIDFromProgID", CLSIDFromProgID(kProgId, &clsid));
    print(L"ProgID:         " + std::wstring(kProgId) + L" -> " + guidText(clsid));
    const FileState bridgeFile = fileState(registeredFile(clsid), false);
    print(L"Bridge file:    " + bridgeFile.report);

    // Done before the bridge is created, so the state of the component is on the output even if
    // the bridge itself cannot be activated.
    const Binding binding = bindComponent();
    print(L"Binding:        " +
          (binding.bound ? L"bound: the bridge forwards to the component" + binding.detail
                         : std::wstring(kUnbound) + L" (" + binding.detail + L")"));

    Ptr<IInitDone> initDone;
    const HRESULT created = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                             orvalis::IID_IInitDone, initDone.put());
    // When the file was already seen to be missing, this hint is more exact than the one the table
    // has for the same HRESULT.
    if (FAILED(created) && !bridgeFile.present)
        throw StepFailure{L"CoCreateInstance", created, kBridgeFileMissing};
    checkActivation(L"CoCreateInstance", created);
    Connection connection;
    // The bridge receives a bare pointer to a local object, so connection has to outlive the use
    // the bridge makes of it.
    check(L"Init", initDone->Init(&connection));

    Ptr<ILanguageExtender> extender;
    check(L"QueryInterface(ILanguageExtender)",
          initDone->QueryInterface(orvalis::IID_ILanguageExtender, extender.put()));
    Bstr extensionName;
    check(L"RegisterExtensionAs", extender->RegisterExtensionAs(extensionName.put()));
    print(L"Extension:      " + extensionName.text());

    VariantArray info(1);
    check(L"GetInfo", initDone->GetInfo(info.put()));
    print(L"GetInfo:        " + info.elementText(0));

    Ptr<ILocale> localeSetter;
    check(L"QueryInterface(ILocale)",
          initDone->QueryInterface(orvalis::IID_ILocale, localeSetter.put()));
    Bstr localeName(locale.c_str());
    check(L"SetLocale", localeSetter->SetLocale(localeName.get()));
    print(L"Locale:         " + locale);

    long methodCount = 0;
    check(L"GetNMethods", extender->GetNMethods(&methodCount));
    print(L"Methods:        " + std::to_wstring(methodCount));
    for (long i = 0; i < methodCount; ++i) {
        Bstr english;
        Bstr russian;
        long parameters = 0;
        BOOL returnsValue = FALSE;
        // Both names are asked for by alias number, 0 for English and 1 for Russian, whatever
        // locale was set above.
        check(L"GetMethodName(alias 0)", extender->GetMethodName(i, 0, english.put()));
        check(L"GetMethodName(alias 1)", extender->GetMethodName(i, 1, russian.put()));
        check(L"GetNParams", extender->GetNParams(i, &parameters));
        check(L"HasRetVal", extender->HasRetVal(i, &returnsValue));
        // Holds only the numbers and the kind, at most about 45 characters. The names are appended
        // as strings, so their length does not matter here.
        wchar_t line[64];
        swprintf(line, 64, L"  %2ld  params %ld  %ls  ", i, parameters,
                 returnsValue ? L"function " : L"procedure");
        print(line + english.text() + L" / " + russian.text());
    }

    long versionIndex = -1;
    Bstr versionName(L"GetVersion");
    checkFound(L"FindMethod(GetVersion)", extender->FindMethod(versionName.get(), &versionIndex));
    Variant version;
    // GetVersion takes no parameters, but CallAsFunc is still given an array, one with zero
    // elements.
    VariantArray noParameters(0);
    check(L"CallAsFunc(GetVersion)",
          extender->CallAsFunc(versionIndex, version.get(), noParameters.put()));
    print(L"GetVersion:     " + VariantArray::describe(*version.get()));

    long descriptionIndex = -1;
    Bstr descriptionName(L"GetDescription");
    checkFound(L"FindMethod(GetDescription)",
          extender->FindMethod(descriptionName.get(), &descriptionIndex));
    Variant described;
    VariantArray description(kDescriptionParameters);
    check(L"CallAsFunc(GetDescription)",
          extender->CallAsFunc(descriptionIndex, described.get(), description.put()));
    print(L"GetDescription: " + VariantArray::describe(*described.get()));
    for (LONG i = 0; i < kDescriptionParameters; ++i) {
        print(L"  [" + std::to_wstring(i) + L"] " + description.elementText(i));
    }

    // Stays true without a target, so a run without a device test is judged by the binding alone.
    bool deviceOk = true;
    if (target) {
        // Only the component can talk to a reader, so this ends with exit code 1 even under
        // --allow-unbound. Done is still called, to match the Init above.
        if (!binding.bound) {
            write(STD_ERROR_HANDLE, L"tagport-probe: the device test needs the driver component, "
                                    L"and the bridge is unbound\n");
            check(L"Done", initDone->Done());
            return kStepFailed;
        }
        deviceOk = deviceTest(extender.get(), *target);
    }

    check(L"Done", initDone->Done());
    // Released by hand after Done while connection still exists: it is declared later than
    // initDone, so leaving the scope would destroy it before the bridge's last reference is
    // released.
    localeSetter.reset();
    extender.reset();
    initDone.reset();
    // Tested ahead of the binding, so a failed device step decides the exit code.
    if (!deviceOk) {
        print(L"Result:         the device test failed (the step above says why)");
        return kStepFailed;
    }
    if (binding.bound) {
        print(L"Result:         all steps succeeded");
        return kSucceeded;
    }
    // The option changes only this ending: the steps and their output are the same, and the exit
    // code becomes 0 instead of 3.
    if (allowUnbound) {
        print(L"Result:         all steps succeeded; " + std::wstring(kUnbound) +
              L", as --allow-unbound accepts");
        return kSucceeded;
    }
    print(L"Result:         all steps succeeded, but " + std::wstring(kUnbound) +
          L" (exit code 3; --allow-unbound accepts this)");
    return kUnboundExit;
}

class ComApartment {
public:
    // If check throws, the destructor does not run, so a failed CoInitialize is not paired with a
    // CoUninitialize. S_FALSE, for a thread already initialised, is a success and does need the
    // pairing.
    ComApartment() : m_hr(CoInitialize(nullptr)) { check(L"CoInitialize", m_hr); }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }

private:
    HRESULT m_hr;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring locale = L"eng";
    bool allowUnbound = false;
    std::optional<DeviceTarget> target;
    for (int i = 1; i < argc; ++i) {
        // An option that lacks its value fails this test and falls through to the usage error at
        // the end. In the same way, !target below refuses a second reader, whichever of the two
        // options names it.
        if (std::wcscmp(argv[i], L"--locale") == 0 && i + 1 < argc) {
            locale = argv[++i];
        } else if (std::wcscmp(argv[i], L"--allow-unbound") == 0) {
            allowUnbound = true;
        } else if (std::wcscmp(argv[i], L"--device-test") == 0 && i + 1 < argc && !target) {
            const std::wstring address = argv[++i];
            // Splits at the last colon, so "reader:6000" gives "reader" and "6000", and a host
            // that itself contains colons stays whole.
            const std::size_t colon = address.rfind(L':');
            // Refuses a missing colon, an empty host and an empty port. The port is not checked
            // for digits and reaches the driver as typed.
            if (colon == std::wstring::npos || colon == 0 || colon + 1 == address.size()) {
                write(STD_ERROR_HANDLE, L"tagport-probe: --device-test takes HOST:PORT\n");
                return kUsage;
            }
            target = DeviceTarget{true, address.substr(0, colon), address.substr(colon + 1)};
        } else if (std::wcscmp(argv[i], L"--com") == 0 && i + 1 < argc && !target) {
            target = DeviceTarget{false, {}, argv[++i]};
        } else if (std::wcscmp(argv[i], L"--help") == 0) {
            // Arguments are handled from left to right, so an error before --help still ends in
            // the usage error.
            print(kUsageText);
            return kSucceeded;
        } else if (std::wcscmp(argv[i], L"--version") == 0) {
            print(L"tagport-probe " TAVORO_VERSION_WIDE);
            return kSucceeded;
        } else {
            write(STD_ERROR_HANDLE, std::wstring(L"usage: ") + kUsageText + L"\n");
            return kUsage;
        }
    }
    try {
        // Created inside the try block so that its own failure is reported like any other step,
        // and before probe so that COM stays initialised until all of probe's interface pointers
        // are released.
        ComApartment apartment;
        return probe(locale, allowUnbound, target ? &*target : nullptr);
    } catch (const StepFailure& failure) {
        std::wstring message = L"tagport-probe: " + std::wstring(failure.step) +
                               L" failed: HRESULT " + hex(failure.hr) + L"\n";
        // The hint goes on a line of its own with the program's prefix, after the line with the
        // step and its HRESULT.
        if (!failure.hint.empty()) message += L"tagport-probe: " + failure.hint + L"\n";
        write(STD_ERROR_HANDLE, message);
        return kStepFailed;
    } catch (const std::bad_alloc&) {
        write(STD_ERROR_HANDLE, L"tagport-probe: out of memory\n");
        return kStepFailed;
    }
}
