// The built-in catalogue: what the object answers about its thirteen methods
// and the values of GetVersion and GetDescription, with no component extender.
#include "bridge_test_support.h"

#include "com/unique_bstr.h"

namespace bridge_test {
namespace {

using orvalis::IID_ILanguageExtender;
using orvalis::IID_ILocale;
using orvalis::ILanguageExtender;
using orvalis::ILocale;
using orvalis::UniqueBstr;

struct MethodRow {
    std::u16string english;
    std::u16string russian;
    long parameters;
};

// The position in this table is the method index passed to the extender, so the order matters as
// much as the names. Index 0 is GetVersion, 1 is GetDescription and 12 is ClearTable; the tests
// below use these numbers directly.
const MethodRow methods[13] = {
    {u"GetVersion", u"ПолучитьНомерВерсии", 0},
    {u"GetDescription", u"ПолучитьОписание", 7},
    {u"GetLastError", u"ПолучитьОшибку", 1},
    {u"GetParameters", u"ПолучитьПараметры", 1},
    {u"SetParameter", u"УстановитьПараметр", 2},
    {u"Open", u"Подключить", 1},
    {u"Close", u"Отключить", 1},
    {u"DeviceTest", u"ТестУстройства", 2},
    {u"GetAdditionalActions", u"ПолучитьДополнительныеДействия", 1},
    {u"DoAdditionalAction", u"ВыполнитьДополнительноеДействие", 1},
    {u"UploadTable", u"ВыгрузитьТаблицу", 3},
    {u"DownloadTable", u"ЗагрузитьТаблицу", 2},
    {u"ClearTable", u"ОчиститьТаблицу", 1},
};

// Allocates by length instead of stopping at a null character, so a name with an embedded null
// reaches FindMethod whole. The caller frees the result.
BSTR bstrOf(const std::u16string& text) {
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()),
                             static_cast<UINT>(text.size()));
}

class MethodCatalogueTest : public AbsentComponentTest {
protected:
    void SetUp() override {
        // The base class runs first because it records the lock baseline; an object created
        // earlier would be counted in it.
        AbsentComponentTest::SetUp();
        m_extender = createBridge<ILanguageExtender>(IID_ILanguageExtender);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // extender() without a null check.
        ASSERT_TRUE(m_extender);
    }
    void TearDown() override {
        // The object is released before the base class compares instance and lock counts; the
        // other order would report it as left over.
        m_extender.reset();
        AbsentComponentTest::TearDown();
    }
    ILanguageExtender* extender() { return m_extender.get(); }

    // Sets the language on the fixture's own object through its ILocale interface. It applies to
    // later calls on that object until set again, and the next test starts with a new object.
    void setLocale(const wchar_t* name) {
        UniqueBstr text(SysAllocString(name));
        ASSERT_HR(query<ILocale>(extender(), IID_ILocale)->SetLocale(text.get()), S_OK);
    }

private:
    ComPtr<ILanguageExtender> m_extender;
};

TEST_F(MethodCatalogueTest, MethodNamesAreTheStringTablesUtf16TextSplitAtTheComma) {
    for (long index = 0; index < 13; ++index) {
        for (long alias : {0L, 1L}) {
            BSTR name = nullptr;
            EXPECT_HR(extender()->GetMethodName(index, alias, &name), S_OK);
            // Alias 0 selects the English name and alias 1 the Russian one. The returned string
            // belongs to the caller and is freed in each round.
            EXPECT_EQ(textOf(name), alias == 0 ? methods[index].english : methods[index].russian)
                << "method " << index << " alias " << alias;
            SysFreeString(name);
        }
    }
}

TEST_F(MethodCatalogueTest, UnknownAliasOrIndexGivesAnEmptyButRealName) {
    // The index decides the result code: 0 and 12 are valid, so a wrong alias still gives S_OK,
    // while 13, -1 and 100 give S_FALSE. The name is empty in each case.
    const struct {
        long index;
        long alias;
        HRESULT result;
    } cases[] = {{0, 2, S_OK}, {12, -1, S_OK}, {13, 0, S_FALSE}, {-1, 0, S_FALSE}, {100, 1, S_FALSE}};
    for (const auto& c : cases) {
        BSTR name = nullptr;
        EXPECT_HR(extender()->GetMethodName(c.index, c.alias, &name), c.result)
            << c.index << "," << c.alias;
        // SysStringLen returns 0 for a null BSTR too, so the length check alone could not tell
        // null from empty.
        ASSERT_NE(name, nullptr) << "an empty BSTR, not a null one";
        EXPECT_EQ(SysStringLen(name), 0u);
        SysFreeString(name);
    }
}

TEST_F(MethodCatalogueTest, FindMethodMatchesEitherNameExactly) {
    for (long index = 0; index < 13; ++index) {
        for (const std::u16string& text : {methods[index].english, methods[index].russian}) {
            UniqueBstr name(bstrOf(text));
            // The start value -2 is neither an index nor the -1 of a miss, so an unwritten result
            // would be noticed.
            long found = -2;
            EXPECT_HR(extender()->FindMethod(name.get(), &found), S_OK);
            EXPECT_EQ(found, index);
        }
    }
    // Near misses: other case, extra spaces, a shortened name, both names joined by the comma, and
    // "Open" followed by a null character. The explicit length 5 keeps that null, which a
    // comparison stopping at the first null would overlook.
    const std::u16string misses[] = {u"open",      u"OPEN", u"очиститьтаблицу", u"",
                                     u"Open ",     u" Open", u"Ope",            u"Open,Подключить",
                                     u"Подключит", std::u16string(u"Open\0", 5)};
    for (const std::u16string& text : misses) {
        UniqueBstr name(bstrOf(text));
        // Starts at 5, the index of Open, so a result left unwritten would look like a match.
        long found = 5;
        EXPECT_HR(extender()->FindMethod(name.get(), &found), S_FALSE);
        EXPECT_EQ(found, -1);
    }
    long found = 5;
    // A null name counts as not found and is not an error.
    EXPECT_HR(extender()->FindMethod(nullptr, &found), S_FALSE);
    EXPECT_EQ(found, -1);
}

TEST_F(MethodCatalogueTest, ParameterCountsAndReturnValues) {
    for (long index = 0; index < 13; ++index) {
        long count = -1;
        EXPECT_HR(extender()->GetNParams(index, &count), S_OK);
        EXPECT_EQ(count, methods[index].parameters) << "method " << index;
        // 7 is neither TRUE nor FALSE, so it shows whether the flag was written; the check then
        // requires exactly TRUE, not just any nonzero value.
        BOOL hasValue = 7;
        EXPECT_HR(extender()->HasRetVal(index, &hasValue), S_OK);
        EXPECT_EQ(hasValue, TRUE);
    }
    // The two methods differ for an index out of range: GetNParams sets the count to 0, while
    // HasRetVal leaves its output as it was. Both return S_FALSE.
    for (long index : {13L, -1L}) {
        long count = -1;
        EXPECT_HR(extender()->GetNParams(index, &count), S_FALSE);
        EXPECT_EQ(count, 0);
        BOOL hasValue = 7;
        EXPECT_HR(extender()->HasRetVal(index, &hasValue), S_FALSE);
        EXPECT_EQ(hasValue, 7) << "not written";
    }
}

TEST_F(MethodCatalogueTest, ProceduresAndOtherFunctionsDoNothing) {
    VariantArray params(2);
    V_VT(&params[0]) = VT_I4;
    V_I4(&params[0]) = 9;
    for (long index : {0L, 5L, 12L}) EXPECT_HR(extender()->CallAsProc(index, params.put()), S_OK);
    // CallAsProc reports an index out of range with S_FALSE, whereas CallAsFunc below returns S_OK
    // and an empty result even for 13 and -1.
    for (long index : {13L, -1L}) EXPECT_HR(extender()->CallAsProc(index, params.put()), S_FALSE);
    // Indexes 0 and 1 are left out because GetVersion and GetDescription do return values.
    for (long index : {2L, 12L, 13L, -1L}) {
        VARIANT result;
        // The type is set to VT_I4 beforehand, so VT_EMPTY afterwards proves that the result was
        // written.
        V_VT(&result) = VT_I4;
        EXPECT_HR(extender()->CallAsFunc(index, &result, params.put()), S_OK);
        EXPECT_EQ(V_VT(&result), VT_EMPTY);
    }
    // The parameters come back as they went in: element 0 still holds 9, and element 1 is still
    // empty.
    EXPECT_EQ(V_VT(&params[0]), VT_I4);
    EXPECT_EQ(V_I4(&params[0]), 9);
    EXPECT_EQ(V_VT(&params[1]), VT_EMPTY);
}

TEST_F(MethodCatalogueTest, GetVersionIgnoresTheLanguage) {
    for (const wchar_t* locale : {L"eng", L"rus"}) {
        setLocale(locale);
        VARIANT result;
        VariantInit(&result);
        // GetVersion takes no parameters and accepts a null array pointer, unlike GetDescription.
        EXPECT_HR(extender()->CallAsFunc(0, &result, nullptr), S_OK);
        ASSERT_EQ(V_VT(&result), VT_BSTR);
        EXPECT_EQ(textOf(V_BSTR(&result)), u"1.2.33");
        // The returned BSTR belongs to the caller, so it is freed before the next locale.
        VariantClear(&result);
    }
}

struct DescriptionCase {
    const wchar_t* locale;
    std::u16string displayName;
    std::u16string description;
};

TEST_F(MethodCatalogueTest, GetDescriptionFillsTheSevenParametersInTheChosenLanguage) {
    const DescriptionCase cases[] = {
        {L"eng", u"Orvalis: RFID readers",
         u"Driver for connection RFID reader to the «1C:Enterprise» system"},
        {L"rus", u"Орвалис: RFID-считыватели",
         u"Драйвер для подключения RFID считывателя к системе «1С:Предприятие»"},
    };
    for (const DescriptionCase& c : cases) {
        SCOPED_TRACE(c.locale);
        setLocale(c.locale);
        VariantArray params(7);
        V_VT(&params[0]) = VT_BSTR;  // whatever the platform left there is replaced
        V_BSTR(&params[0]) = SysAllocString(L"old");
        VARIANT result;
        VariantInit(&result);
        ASSERT_HR(extender()->CallAsFunc(1, &result, params.put()), S_OK);
        // The function's own result is only a success flag; the description itself comes back
        // through the array.
        EXPECT_EQ(V_VT(&result), VT_BOOL);
        EXPECT_EQ(V_BOOL(&result), VARIANT_TRUE);

        // The types are checked apart from the values because the V_ macros read a union and would
        // not notice a wrong type.
        const VARTYPE types[7] = {VT_BSTR, VT_BSTR, VT_BSTR, VT_I4, VT_BOOL, VT_BOOL, VT_BSTR};
        for (LONG i = 0; i < 7; ++i) EXPECT_EQ(V_VT(&params[i]), types[i]) << "element " << i;
        EXPECT_EQ(textOf(V_BSTR(&params[0])), c.displayName);
        EXPECT_EQ(textOf(V_BSTR(&params[1])), c.description);
        // This text and the elements after it are expected to be the same in both languages.
        EXPECT_EQ(textOf(V_BSTR(&params[2])), u"СчитывательRFID");
        EXPECT_EQ(V_I4(&params[3]), 1006);
        EXPECT_EQ(V_BOOL(&params[4]), VARIANT_TRUE);
        // VARIANT_TRUE is -1, so all 16 bits are set. The cast to unsigned makes that visible as
        // 0xFFFF; a plain C++ true stored as 1 would fail.
        EXPECT_EQ(static_cast<unsigned short>(V_BOOL(&params[4])), 0xFFFFu);
        EXPECT_EQ(V_BOOL(&params[5]), VARIANT_FALSE);
        // sizeof counts the terminator, so a size above 1 means that the build set a non-empty
        // page address, which the L"" prefix then widens. Otherwise the fixed notice is expected.
        EXPECT_STREQ(V_BSTR(&params[6]),
                     sizeof(ORVALIS_DOWNLOAD_PAGE) > 1
                         ? L"" ORVALIS_DOWNLOAD_PAGE
                         : L"no download address was set when this driver was built "
                           L"(ORVALIS_DOWNLOAD_PAGE); get the driver implementation component "
                           L"from its supplier");
        // Clearing frees the strings and leaves the elements empty, so VariantArray's destructor
        // has nothing to free a second time.
        for (LONG i = 0; i < 7; ++i) VariantClear(&params[i]);
    }
}

// The same texts as code units, independent of how any source file is read.
TEST_F(MethodCatalogueTest, RussianAndEnglishTextsAreExactUtf16) {
    const std::u16string displayNameRussian =
        u"\u041E\u0440\u0432\u0430\u043B\u0438\u0441: RFID-"
        u"\u0441\u0447\u0438\u0442\u044B\u0432\u0430\u0442\u0435\u043B\u0438";
    // The letter after the digit 1 is the Cyrillic U+0421 here but a Latin C in the English text.
    // The two look alike on screen, and only the code units tell them apart.
    const std::u16string descriptionRussian =
        u"\u0414\u0440\u0430\u0439\u0432\u0435\u0440 \u0434\u043B\u044F "
        u"\u043F\u043E\u0434\u043A\u043B\u044E\u0447\u0435\u043D\u0438\u044F RFID "
        u"\u0441\u0447\u0438\u0442\u044B\u0432\u0430\u0442\u0435\u043B\u044F \u043A "
        u"\u0441\u0438\u0441\u0442\u0435\u043C\u0435 \u00AB1\u0421:"
        u"\u041F\u0440\u0435\u0434\u043F\u0440\u0438\u044F\u0442\u0438\u0435\u00BB";
    const std::u16string descriptionEnglish =
        u"Driver for connection RFID reader to the \u00AB1C:Enterprise\u00BB system";
    const std::u16string equipmentType =
        u"\u0421\u0447\u0438\u0442\u044B\u0432\u0430\u0442\u0435\u043B\u044CRFID";

    for (bool russian : {false, true}) {
        setLocale(russian ? L"rus" : L"eng");
        VariantArray params(7);
        VARIANT result;
        VariantInit(&result);
        ASSERT_HR(extender()->CallAsFunc(1, &result, params.put()), S_OK);
        if (russian) {
            EXPECT_EQ(textOf(V_BSTR(&params[0])), displayNameRussian);
            EXPECT_EQ(textOf(V_BSTR(&params[1])), descriptionRussian);
        } else {
            EXPECT_EQ(textOf(V_BSTR(&params[1])), descriptionEnglish);
        }
        // The equipment type stays Russian whichever language is chosen.
        EXPECT_EQ(textOf(V_BSTR(&params[2])), equipmentType);
        for (LONG i = 0; i < 7; ++i) VariantClear(&params[i]);
    }

    // The first and last entries of the catalogue, requested with alias 1 for the Russian name.
    const struct {
        long index;
        std::u16string russianName;
    } names[] = {
        {0, u"\u041F\u043E\u043B\u0443\u0447\u0438\u0442\u044C"
            u"\u041D\u043E\u043C\u0435\u0440\u0412\u0435\u0440\u0441\u0438\u0438"},
        {12, u"\u041E\u0447\u0438\u0441\u0442\u0438\u0442\u044C"
             u"\u0422\u0430\u0431\u043B\u0438\u0446\u0443"},
    };
    for (const auto& name : names) {
        BSTR text = nullptr;
        EXPECT_HR(extender()->GetMethodName(name.index, 1, &text), S_OK);
        EXPECT_EQ(textOf(text), name.russianName) << "method " << name.index;
        SysFreeString(text);
    }
}

TEST_F(MethodCatalogueTest, GetDescriptionWithoutSevenParametersWritesNothing) {
    VARIANT result;
    // The result holds a value beforehand, so the checks below can tell that a refused call left
    // it alone.
    V_VT(&result) = VT_I4;
    V_I4(&result) = 3;
    // Three ways to lack the parameters: no array pointer, a pointer to a null array, and an array
    // one element short.
    EXPECT_HR(extender()->CallAsFunc(1, &result, nullptr), E_INVALIDARG);
    SAFEARRAY* noArray = nullptr;
    EXPECT_HR(extender()->CallAsFunc(1, &result, &noArray), E_INVALIDARG);
    VariantArray six(6);
    EXPECT_HR(extender()->CallAsFunc(1, &result, six.put()), E_INVALIDARG);
    // The six elements stay empty, so the size is tested before the first write.
    for (LONG i = 0; i < 6; ++i) EXPECT_EQ(V_VT(&six[i]), VT_EMPTY);
    EXPECT_EQ(V_VT(&result), VT_I4) << "the result is not touched either";

    // SAFEARRAYBOUND holds the element count first and then the lower bound, so {7, 1} has the
    // right size but runs from index 1 to 7.
    SAFEARRAYBOUND fromOne = {7, 1};
    SAFEARRAY* shifted = SafeArrayCreate(VT_VARIANT, 1, &fromOne);
    EXPECT_HR(extender()->CallAsFunc(1, &result, &shifted), E_INVALIDARG) << "no element 0";
    SafeArrayDestroy(shifted);

    // Seven elements, but not of VARIANTs, or not a vector.
    SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 0, 7);
    EXPECT_HR(extender()->CallAsFunc(1, &result, &strings), E_INVALIDARG);
    // Starts as a non-null value so that the null read back proves element 0 was fetched and is
    // still unset. The pointer is never dereferenced.
    BSTR first = reinterpret_cast<BSTR>(1);
    LONG zero = 0;
    ASSERT_HR(SafeArrayGetElement(strings, &zero, &first), S_OK);
    EXPECT_EQ(first, nullptr);
    SafeArrayDestroy(strings);
    // Both dimensions have seven elements starting at 0, so testing the bounds of one dimension
    // would let this array through; the number of dimensions has to be tested too.
    SAFEARRAYBOUND square[2] = {{7, 0}, {7, 0}};
    SAFEARRAY* table = SafeArrayCreate(VT_VARIANT, 2, square);
    EXPECT_HR(extender()->CallAsFunc(1, &result, &table), E_INVALIDARG);
    SafeArrayDestroy(table);
    // Checked once more at the end, so it also covers the arrays with the wrong bound, element
    // type or dimensions.
    EXPECT_EQ(V_VT(&result), VT_I4);
}

}  // namespace
}  // namespace bridge_test
