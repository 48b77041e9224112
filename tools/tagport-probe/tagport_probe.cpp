// tagport-probe: connects to the AddIn "AddIn.Orvalis.TagPort" the way
// 1C:Enterprise connects an equipment driver, and prints what it answers.
//
//   tagport-probe [--locale NAME]     NAME defaults to "eng"; "rus" for Russian
//
// Exit code 0 when every step succeeded; 1 with the failing step and its
// HRESULT on the error output; 2 for a command line it does not understand.
#include "bridge/addin_interfaces.h"

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <new>
#include <string>
#include <utility>

namespace {

using orvalis::IInitDone;
using orvalis::ILanguageExtender;
using orvalis::ILocale;

constexpr wchar_t kProgId[] = L"AddIn.Orvalis.TagPort";
constexpr long kDescriptionParameters = 7;

// A console gets the text as UTF-16, whatever its code page; a pipe or a file
// gets UTF-8 bytes.
void write(DWORD handleId, const std::wstring& text) {
    const HANDLE handle = GetStdHandle(handleId);
    DWORD written = 0;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) return;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                        size, nullptr, nullptr);
    WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void print(const std::wstring& line) { write(STD_OUTPUT_HANDLE, line + L"\n"); }

std::wstring hex(HRESULT hr) {
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// A failed step: named with its HRESULT, ends the probe.
struct StepFailure {
    const wchar_t* step;
    HRESULT hr;
};

void check(const wchar_t* step, HRESULT hr) {
    if (FAILED(hr)) throw StepFailure{step, hr};
}

// S_FALSE from FindMethod: the name matches nothing, so the platform could
// not call the method either.
void checkFound(const wchar_t* step, HRESULT hr) {
    if (hr != S_OK) throw StepFailure{step, hr};
}

template <class Interface>
class Ptr {
public:
    Ptr() = default;
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    ~Ptr() { reset(); }
    Interface* operator->() const { return m_ptr; }
    Interface* get() const { return m_ptr; }
    void** put() {
        reset();
        return reinterpret_cast<void**>(&m_ptr);
    }
    void reset() {
        if (m_ptr) std::exchange(m_ptr, nullptr)->Release();
    }

private:
    Interface* m_ptr = nullptr;
};

class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const wchar_t* text) : m_text(SysAllocString(text)) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(m_text); }
    BSTR get() const { return m_text; }
    BSTR* put() {
        SysFreeString(std::exchange(m_text, nullptr));
        return &m_text;
    }
    std::wstring text() const { return m_text ? std::wstring(m_text, SysStringLen(m_text)) : L""; }

private:
    BSTR m_text = nullptr;
};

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

class VariantArray {
public:
    explicit VariantArray(ULONG count) : m_array(SafeArrayCreateVector(VT_VARIANT, 0, count)) {
        if (!m_array) throw StepFailure{L"SafeArrayCreateVector", E_OUTOFMEMORY};
    }
    VariantArray(const VariantArray&) = delete;
    VariantArray& operator=(const VariantArray&) = delete;
    ~VariantArray() { SafeArrayDestroy(m_array); }
    SAFEARRAY** put() { return &m_array; }

    std::wstring elementText(LONG index) {
        Variant value;
        if (FAILED(SafeArrayGetElement(m_array, &index, value.get()))) return L"(unreadable)";
        return describe(*value.get());
    }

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
    wchar_t text[40];
    if (!StringFromGUID2(guid, text, 40)) return L"?";
    return text;
}

void probe(const std::wstring& locale) {
    CLSID clsid;
    check(L"CLSIDFromProgID", CLSIDFromProgID(kProgId, &clsid));
    print(L"ProgID:         " + std::wstring(kProgId) + L" -> " + guidText(clsid));

    Ptr<IInitDone> initDone;
    check(L"CoCreateInstance",
          CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, orvalis::IID_IInitDone,
                           initDone.put()));
    Connection connection;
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
        check(L"GetMethodName(alias 0)", extender->GetMethodName(i, 0, english.put()));
        check(L"GetMethodName(alias 1)", extender->GetMethodName(i, 1, russian.put()));
        check(L"GetNParams", extender->GetNParams(i, &parameters));
        check(L"HasRetVal", extender->HasRetVal(i, &returnsValue));
        wchar_t line[64];
        swprintf(line, 64, L"  %2ld  params %ld  %ls  ", i, parameters,
                 returnsValue ? L"function " : L"procedure");
        print(line + english.text() + L" / " + russian.text());
    }

    long versionIndex = -1;
    Bstr versionName(L"GetVersion");
    checkFound(L"FindMethod(GetVersion)", extender->FindMethod(versionName.get(), &versionIndex));
    Variant version;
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

    check(L"Done", initDone->Done());
    localeSetter.reset();
    extender.reset();
    initDone.reset();
    print(L"Result:         all steps succeeded");
}

class ComApartment {
public:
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
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--locale") == 0 && i + 1 < argc) {
            locale = argv[++i];
        } else {
            write(STD_ERROR_HANDLE, L"usage: tagport-probe [--locale NAME]\n");
            return 2;
        }
    }
    try {
        ComApartment apartment;
        probe(locale);
        return 0;
    } catch (const StepFailure& failure) {
        write(STD_ERROR_HANDLE, L"tagport-probe: " + std::wstring(failure.step) +
                                    L" failed: HRESULT " + hex(failure.hr) + L"\n");
        return 1;
    } catch (const std::bad_alloc&) {
        write(STD_ERROR_HANDLE, L"tagport-probe: out of memory\n");
        return 1;
    }
}
