// What Orvalis.TagPort.dll carries besides code, read from the file as a
// client reads it: the embedded type library and the version resource.
#include "module_test_support.h"
#include "support/com_expect.h"

#include <gtest/gtest.h>

#include <oleauto.h>

#include <vector>

namespace {

using module_test::bridgePath;

// Owns one COM reference and releases it at the end of the scope. Copying is deleted because two
// owners would release the same reference twice. put() exposes the raw pointer for an out
// parameter and does not release what was there, so fill an object once only.
template <class Interface>
class Released {
public:
    Released() = default;
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    ~Released() {
        if (m_ptr) m_ptr->Release();
    }
    Interface* operator->() const { return m_ptr; }
    Interface* get() const { return m_ptr; }
    Interface** put() { return &m_ptr; }

private:
    Interface* m_ptr = nullptr;
};

// Returns the attributes by value, so the type info's own block can be given back at once. Don't
// follow pointers inside the copy, as they may refer to the released block. If the call fails, the
// result is zeroed and the caller's comparisons fail instead of a null pointer being read.
TYPEATTR typeAttributes(ITypeInfo* info) {
    TYPEATTR* attributes = nullptr;
    EXPECT_HR(info->GetTypeAttr(&attributes), S_OK);
    TYPEATTR copy = attributes ? *attributes : TYPEATTR{};
    if (attributes) info->ReleaseTypeAttr(attributes);
    return copy;
}

// Index -1 names the library itself; zero and up name its types. The text is copied before the
// BSTRs are freed, and a null name becomes an empty string. SysFreeString accepts null, so the
// strings expected to be absent need no test.
std::wstring nameOf(ITypeLib* library, INT index) {
    BSTR name = nullptr;
    BSTR doc = nullptr;
    BSTR helpFile = nullptr;
    EXPECT_HR(library->GetDocumentation(index, &name, &doc, nullptr, &helpFile), S_OK);
    EXPECT_EQ(doc, nullptr) << "no help strings";
    EXPECT_EQ(helpFile, nullptr) << "no help file";
    std::wstring text = name ? name : L"";
    SysFreeString(name);
    SysFreeString(doc);
    SysFreeString(helpFile);
    return text;
}

TEST(TypeLibraryResource, DescribesOneDualInterfaceAndItsCoclass) {
    Released<ITypeLib> library;
    // REGKIND_NONE loads the library from the file without registering it, so the test leaves the
    // registry alone.
    ASSERT_HR(LoadTypeLibEx(bridgePath().c_str(), REGKIND_NONE, library.put()), S_OK);

    TLIBATTR* libAttributes = nullptr;
    ASSERT_HR(library->GetLibAttr(&libAttributes), S_OK);
    EXPECT_EQ(libAttributes->guid, orvalis::LIBID_OrvalisTagPortLib);
    EXPECT_EQ(libAttributes->wMajorVerNum, 1);
    EXPECT_EQ(libAttributes->wMinorVerNum, 0);
    EXPECT_EQ(libAttributes->lcid, 0u);
    EXPECT_EQ(libAttributes->syskind, SYS_WIN32);
    library->ReleaseTLibAttr(libAttributes);
    EXPECT_EQ(nameOf(library.get(), -1), L"OrvalisTagPortLib");
    // The dual interface counts once, although its dispatch and vtable descriptions are both
    // reachable; the coclass is the second entry.
    ASSERT_EQ(library->GetTypeInfoCount(), 2u);

    Released<ITypeInfo> dispatch;
    // For a dual interface the lookup by GUID yields the dispatch description, hence
    // TKIND_DISPATCH below.
    ASSERT_HR(library->GetTypeInfoOfGuid(orvalis::IID_IOrvalisTagPort, dispatch.put()), S_OK);
    const TYPEATTR dual = typeAttributes(dispatch.get());
    EXPECT_EQ(dual.typekind, TKIND_DISPATCH);
    const WORD dualFlags = TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDISPATCHABLE;
    // Masking first means that further flags do not fail the check; a missing one does.
    EXPECT_EQ(dual.wTypeFlags & dualFlags, dualFlags) << std::hex << dual.wTypeFlags;
    HREFTYPE interfaceRef = 0;
    // Index -1 is the special value that leads from the dispatch half of a dual interface to its
    // vtable half.
    ASSERT_HR(dispatch->GetRefTypeOfImplType(-1, &interfaceRef), S_OK);
    Released<ITypeInfo> vtable;
    ASSERT_HR(dispatch->GetRefTypeInfo(interfaceRef, vtable.put()), S_OK);
    const TYPEATTR declared = typeAttributes(vtable.get());
    EXPECT_EQ(declared.typekind, TKIND_INTERFACE);
    EXPECT_EQ(declared.wTypeFlags & (dualFlags | TYPEFLAG_FOLEAUTOMATION),
              dualFlags | TYPEFLAG_FOLEAUTOMATION)
        << std::hex << declared.wTypeFlags;
    // cFuncs counts only functions the interface declares itself; the one implemented type below
    // is its base interface.
    EXPECT_EQ(declared.cFuncs, 0) << "no members beyond IDispatch's";
    EXPECT_EQ(declared.cImplTypes, 1);

    Released<ITypeInfo> coclass;
    ASSERT_HR(library->GetTypeInfoOfGuid(orvalis::CLSID_OrvalisTagPort, coclass.put()), S_OK);
    const TYPEATTR creatable = typeAttributes(coclass.get());
    EXPECT_EQ(creatable.typekind, TKIND_COCLASS);
    EXPECT_TRUE(creatable.wTypeFlags & TYPEFLAG_FCANCREATE);
    ASSERT_EQ(creatable.cImplTypes, 1);
    INT implFlags = 0;
    ASSERT_HR(coclass->GetImplTypeFlags(0, &implFlags), S_OK);
    EXPECT_TRUE(implFlags & IMPLTYPEFLAG_FDEFAULT);
    HREFTYPE defaultRef = 0;
    ASSERT_HR(coclass->GetRefTypeOfImplType(0, &defaultRef), S_OK);
    Released<ITypeInfo> defaultInterface;
    // The reference is resolved through the type info that issued it, since an HREFTYPE has
    // meaning only there.
    ASSERT_HR(coclass->GetRefTypeInfo(defaultRef, defaultInterface.put()), S_OK);
    EXPECT_EQ(typeAttributes(defaultInterface.get()).guid, orvalis::IID_IOrvalisTagPort);
    UINT index = 0;
    // Only the coclass's position is wanted, so no library pointer is requested; the position then
    // serves nameOf.
    ASSERT_HR(coclass->GetContainingTypeLib(nullptr, &index), S_OK);
    EXPECT_EQ(nameOf(library.get(), static_cast<INT>(index)), L"OrvalisTagPort");
}

// Looks up one string under the first language and code page listed in the block. Language 0x0409
// with code page 0x04b0, for example, gives the path \StringFileInfo\040904b0\FileDescription.
// Failures return a text in parentheses, so the caller's comparison shows which lookup failed.
std::wstring versionString(const std::vector<BYTE>& block, const wchar_t* name) {
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &size) ||
        size < sizeof(Translation)) {
        return L"(no translation)";
    }
    // The longest name used here, OriginalFilename, needs 16 + 8 + 1 + 16 = 41 characters and a
    // terminator, so 64 is enough. A longer name has to keep within that limit.
    wchar_t path[64];
    swprintf(path, 64, L"\\StringFileInfo\\%04x%04x\\%ls", translations->language,
             translations->codePage, name);
    wchar_t* value = nullptr;
    if (!VerQueryValueW(block.data(), path, reinterpret_cast<void**>(&value), &size)) {
        return L"(missing)";
    }
    // The value points into the block; returning a wstring copies it, so the result does not
    // depend on the block's life.
    return value;
}

TEST(VersionResource, NamesTheLibraryAndItsFile) {
    const std::wstring path = bridgePath();
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    // The path "\\" selects the fixed-size part. The pointer refers to memory inside block, so it
    // is not freed and must not outlive the vector.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
    // MAKELONG takes the low word first: (0, 1) is 0x00010000, or 1.0, and (1, 0) is 0x00000001,
    // or 0.1. Together they read 1.0.0.1.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(1, 0));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(1, 0));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    struct Expected {
        const wchar_t* name;
        const wchar_t* value;
    };
    // The version strings are stored apart from the numbers checked above, so both have to be
    // changed together.
    for (const Expected& expected : {Expected{L"FileDescription", L"Orvalis.TagPort"},
                                     Expected{L"InternalName", L"Orvalis.TagPort"},
                                     Expected{L"ProductName", L"Orvalis.TagPort"},
                                     Expected{L"OriginalFilename", L"Orvalis.TagPort.dll"},
                                     Expected{L"FileVersion", L"1.0.0.1"},
                                     Expected{L"ProductVersion", L"1.0.0.1"}}) {
        EXPECT_EQ(versionString(block, expected.name), expected.value) << expected.name;
    }
}

}  // namespace
