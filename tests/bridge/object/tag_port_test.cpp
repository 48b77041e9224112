// CTagPort: identity, creation, binding, forwarding to the component and its
// own answers, and what it holds across Init, Done and the last Release.
#include "bridge_test_support.h"

#include "com/module_lock.h"
#include "com/unique_bstr.h"

#include <ocidl.h>

#include <cwchar>
#include <functional>
#include <iterator>
#include <ostream>
#include <string_view>

namespace bridge_test {
namespace {

using orvalis::IID_IInitDone;
using orvalis::IID_ILanguageExtender;
using orvalis::IID_ILocale;
using orvalis::IID_IOrvalisTagPort;
using orvalis::IInitDone;
using orvalis::ILanguageExtender;
using orvalis::ILocale;
using orvalis::IOrvalisTagPort;
using orvalis::UniqueBstr;

// ---- identity and creation ----------------------------------------------

using TagPortIdentityTest = AbsentComponentTest;

// COM identity means that a query for IUnknown, made through whichever interface of an object,
// gives the same pointer. The test takes one IUnknown, reaches the other interfaces from it and
// returns from each to IUnknown. It then asks for interfaces the object must refuse.
TEST_F(TagPortIdentityTest, AnswersExactlyItsInterfacesWithOneIdentity) {
    ComPtr<IUnknown> identity = createBridge<IUnknown>(IID_IUnknown);
    ASSERT_TRUE(identity);
    // The single reference is the one handed to the caller; creation leaves none of its own
    // behind.
    EXPECT_REF(identity.get(), 1);

    ComPtr<IOrvalisTagPort> tagPort = query<IOrvalisTagPort>(identity.get(), IID_IOrvalisTagPort);
    // The cast moves the pointer to its IUnknown part before comparing, so the check is on
    // addresses as a COM client would see them.
    EXPECT_EQ(static_cast<IUnknown*>(tagPort.get()), identity.get()) << "IUnknown is the first interface";
    // The queried pointer is a temporary released at the end of the statement, so it does not show
    // up in the reference count checked further down.
    EXPECT_EQ(query<IDispatch>(identity.get(), IID_IDispatch).get(), tagPort.get());
    for (REFIID iid : {IID_IInitDone, IID_ILanguageExtender, IID_ILocale}) {
        // The pointer is held as IUnknown but was asked for under another IID, so it may point at
        // a different vtable of the object and differ from identity. Only the second query, for
        // IID_IUnknown itself, has to give the identity pointer.
        ComPtr<IUnknown> other = query<IUnknown>(identity.get(), iid);
        EXPECT_EQ(query<IUnknown>(other.get(), IID_IUnknown).get(), identity.get());
    }
    EXPECT_REF(identity.get(), 2);  // identity and tagPort

    for (REFIID iid : {IID_IClassFactory, IID_IMarshal, IID_IPersist, orvalis::IID_IRfidDriver,
                       IID_IConnectionPointContainer}) {
        // A non-null start value proves that a refused query writes null to the out pointer, as
        // COM demands. Were it left at null, a QueryInterface that wrote nothing would pass too.
        void* none = reinterpret_cast<void*>(1);
        EXPECT_HR(identity->QueryInterface(iid, &none), E_NOINTERFACE);
        EXPECT_EQ(none, nullptr);
    }
    // With nowhere to put the answer the query must fail by itself, even for an interface the
    // object does have.
    EXPECT_HR(identity->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

// Lock and creation counts are compared with values taken at the start, because earlier work in
// the process may have raised them. The live count is compared with plain numbers, so this test
// needs to begin with no component alive.
TEST_F(BridgeTest, ObjectHoldsAModuleLockAndItsOwnComponentUntilTheLastRelease) {
    const long locks = orvalis::moduleLockCount();
    const long created = fake().objectsCreated;
    {
        ComPtr<ILanguageExtender> first = createBridge<ILanguageExtender>(IID_ILanguageExtender);
        ComPtr<ILanguageExtender> second = createBridge<ILanguageExtender>(IID_ILanguageExtender);
        EXPECT_EQ(orvalis::moduleLockCount(), locks + 2);
        EXPECT_EQ(fake().objectsCreated, created + 2) << "every object binds its own component";
        EXPECT_EQ(fake().liveObjects, 2);
        // Dropping one of the two objects must take down its own component and leave the other's
        // alone, so the live count goes from 2 to 1.
        second.reset();
        EXPECT_EQ(fake().liveObjects, 1);
        // Read only after the second object is gone, so that the three references all come from
        // the first: one for each interface pointer it keeps on its component.
        EXPECT_EQ(fake().references, 3) << "the dispatch, extender and InitDone references";
    }
    // The end of the block released the first object, which was the last holder of a lock and a
    // component.
    EXPECT_EQ(orvalis::moduleLockCount(), locks);
    EXPECT_EQ(fake().liveObjects, 0);
}

// The requested interface is looked up only after the object has been built, so a refusal comes
// when a component is already bound. The reference from construction must then be dropped, or the
// object, its component and its module lock would all leak.
TEST_F(BridgeTest, ObjectThatCannotAnswerTheInterfaceIsDestroyedAgain) {
    const long created = fake().objectsCreated;
    void* out = reinterpret_cast<void*>(1);
    EXPECT_HR(orvalis::createTagPort(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(fake().objectsCreated, created + 1) << "it was constructed and bound";
    // TearDown: no component alive, no module lock left.
}

// The outer object of an aggregate: counts its references, records its
// QueryInterface calls and answers none of them.
class TestOuter final : public IUnknown {
public:
    // The list of recorded IIDs shows which queries an aggregated object passed outward and which
    // it answered alone. The null is written without a check, so callers must supply a valid out
    // pointer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        queried.push_back(iid);
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refCount; }
    // Reaching zero deletes nothing, since the tests keep this object on the stack. The count is
    // there only to be read.
    ULONG STDMETHODCALLTYPE Release() override { return --refCount; }
    // Starts at 1 for the test's own hold, so a value of 2 means exactly one reference taken by
    // the aggregated object.
    ULONG refCount = 1;
    std::vector<IID> queried;
};

// In COM aggregation the inner object has two faces. The IUnknown returned by creation is its own
// and governs its lifetime; all its other interfaces forward QueryInterface, AddRef and Release to
// the outer object. The test follows both counts to see which face each call lands on.
TEST_F(BridgeTest, AggregateKeepsItsOwnIUnknownAndDelegatesTheRestToTheOuterObject) {
    TestOuter outer;
    const long locks = orvalis::moduleLockCount();
    IUnknown* inner = nullptr;
    // COM lets an outer object ask only for IID_IUnknown at creation, because that is the one
    // pointer through which it can control the inner object.
    ASSERT_HR(orvalis::createTagPort(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    EXPECT_NE(inner, static_cast<IUnknown*>(&outer));
    // The outer object owns the inner one, so a counted reference back would form a cycle and
    // neither would ever be destroyed.
    EXPECT_EQ(outer.refCount, 1u) << "the aggregate holds no reference to its outer object";
    EXPECT_EQ(orvalis::moduleLockCount(), locks + 1);
    EXPECT_REF(inner, 1);

    IUnknown* innerAgain = nullptr;
    // Asked through its own IUnknown, the inner object answers with that same pointer and counts
    // the new reference on itself. The Release below balances it.
    ASSERT_HR(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&innerAgain)), S_OK);
    EXPECT_EQ(innerAgain, inner);
    innerAgain->Release();

    IInitDone* initDone = nullptr;
    // The query is made on the inner object, yet the reference it hands out is counted outside:
    // outer goes from 1 to 2 while inner stays at 1.
    ASSERT_HR(inner->QueryInterface(IID_IInitDone, reinterpret_cast<void**>(&initDone)), S_OK);
    EXPECT_EQ(outer.refCount, 2u) << "interfaces of the contained object count on the outer one";
    EXPECT_REF(inner, 1);
    void* viaOuter = nullptr;
    // The object does implement ILocale, so E_NOINTERFACE here can only be the outer object's
    // answer. One recorded IID also shows that the two earlier queries on the inner IUnknown never
    // went outward.
    EXPECT_HR(initDone->QueryInterface(IID_ILocale, &viaOuter), E_NOINTERFACE);
    ASSERT_EQ(outer.queried.size(), 1u);
    EXPECT_EQ(outer.queried[0], IID_ILocale);
    // Released through the delegating interface, so the outer count falls back to 1. This has to
    // come before the last Release of inner, after which initDone would point into a destroyed
    // object.
    initDone->Release();
    EXPECT_EQ(outer.refCount, 1u);

    EXPECT_HR(inner->QueryInterface(IID_IClassFactory, &viaOuter), E_NOINTERFACE);
    // This is the only reference to the inner object, so it returns 0 and destroys it, and the
    // module lock goes with it.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(orvalis::moduleLockCount(), locks);
}

// ---- binding ---------------------------------------------------------------

struct UnboundCause {
    // Becomes the suffix of the generated test name, so it has to be unique and made of letters
    // and digits.
    const char* name;
    // False takes the driver's registration away for the length of the test; the fixture puts it
    // back.
    bool registered;
    // Adjusts the fake before an object is created, which is the moment when binding is attempted.
    std::function<void(fake_driver::Behaviour&)> configure;
};

class BindingFailureTest : public BridgeTest, public ::testing::WithParamInterface<UnboundCause> {
protected:
    // The registration is removed before the base set-up runs, while configure comes last so that
    // nothing done there can overwrite its changes. Both are over before the test body creates its
    // object.
    void SetUp() override {
        if (!GetParam().registered) unregisterFakeDriver();
        BridgeTest::SetUp();
        GetParam().configure(behaviour());
    }
    // Undoes SetUp in reverse order. Without the new registration, later tests in the same process
    // would find no driver to bind.
    void TearDown() override {
        BridgeTest::TearDown();
        if (!GetParam().registered) registerFakeDriver();
    }
};

// Failure to bind must not fail creation: the object comes up and answers from its built-in
// catalogue, language and version. The connection is declared outside the block so that its count
// can still be read once the object is gone.
TEST_P(BindingFailureTest, ObjectIsCreatedUnboundAndAnswersByItself) {
    TestConnection connection;
    {
        ComPtr<ILanguageExtender> extender = createBridge<ILanguageExtender>(IID_ILanguageExtender);
        ASSERT_TRUE(extender);
        EXPECT_EQ(fake().liveObjects, 0) << "a component that did not bind is let go at once";

        // The start values, -1 here and -2 for the index below, differ from the expected answers,
        // so a call that succeeds without writing is noticed.
        long count = -1;
        EXPECT_HR(extender->GetNMethods(&count), S_OK);
        EXPECT_EQ(count, 13);
        long index = -2;
        UniqueBstr open(SysAllocString(L"Open"));
        EXPECT_HR(extender->FindMethod(open.get(), &index), S_OK);
        // Method indexes start at 0, so the 13 built-in methods run from 0 to 12 and Open is the
        // sixth.
        EXPECT_EQ(index, 5);

        ComPtr<ILocale> locale = query<ILocale>(extender.get(), IID_ILocale);
        UniqueBstr rus(SysAllocString(L"rus"));
        EXPECT_HR(locale->SetLocale(rus.get()), S_OK);

        ComPtr<IInitDone> initDone = query<IInitDone>(extender.get(), IID_IInitDone);
        EXPECT_HR(initDone->Init(&connection), S_OK);
        // One reference is the test's, the other the object's: Init stores the connection even
        // though no component exists to receive it.
        EXPECT_REF(&connection, 2);
        VariantArray info(1);
        EXPECT_HR(initDone->GetInfo(info.put()), S_OK);
        EXPECT_EQ(V_VT(&info[0]), VT_I4);
        EXPECT_EQ(V_I4(&info[0]), 2000);
        EXPECT_HR(initDone->Done(), S_OK);
    }
    EXPECT_REF(&connection, 1);
    // Covers the whole lifetime, destruction included, since the object was released at the end of
    // the block above.
    expectNoCalls();
}

// Each row breaks one condition of binding and leaves the others intact. In the last one the
// component can be created and run but does not offer the interface needed to drive it, so it has
// to be dropped after the fact.
INSTANTIATE_TEST_SUITE_P(
    Causes, BindingFailureTest,
    ::testing::Values(
        UnboundCause{"ProgIdNotRegistered", false, [](fake_driver::Behaviour&) {}},
        UnboundCause{"CreationFails", true,
                     [](fake_driver::Behaviour& b) { b.createResult = E_ACCESSDENIED; }},
        UnboundCause{"RunFails", true,
                     [](fake_driver::Behaviour& b) { b.runResult = E_UNEXPECTED; }},
        UnboundCause{"RefusesDispatchInterface", true,
                     [](fake_driver::Behaviour& b) { b.offersDriverDispatch = false; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- ILanguageExtender without a component extender -----------------------

enum class Unbound { Absent, WithoutExtender, AfterDone };

// Runs the same questions in three states that should look alike from outside. The fixture
// prepares two of them; AfterDone needs an existing object, so each test body reaches it by
// calling Done.
class BuiltInAnswersTest : public BridgeTest, public ::testing::WithParamInterface<Unbound> {
protected:
    void SetUp() override {
        if (GetParam() == Unbound::Absent) unregisterFakeDriver();
        BridgeTest::SetUp();
        // Must be set before the object is created. For AfterDone the extender stays on offer, so
        // answers given after Done come from the object because it let the component go, not
        // because there was never an extender.
        behaviour().offersExtender = GetParam() != Unbound::WithoutExtender;
    }
    void TearDown() override {
        BridgeTest::TearDown();
        if (GetParam() == Unbound::Absent) registerFakeDriver();
    }
};

TEST_P(BuiltInAnswersTest, PropertiesAndMethodQuestionsAreAnsweredByTheObject) {
    ComPtr<ILanguageExtender> extender = createBridge<ILanguageExtender>(IID_ILanguageExtender);
    if (GetParam() == Unbound::AfterDone) {
        EXPECT_HR(query<IInitDone>(extender.get(), IID_IInitDone)->Done(), S_OK);
        // Done itself is forwarded, as the component is still bound at that point. Checking the
        // call also takes it off the record, so expectNoCalls at the end speaks only of what
        // follows.
        expectSingleCall(Slot::Done);
    }

    long value = 77;
    EXPECT_HR(extender->GetNProps(&value), S_OK);
    EXPECT_EQ(value, 0);
    EXPECT_HR(extender->GetNMethods(&value), S_OK);
    EXPECT_EQ(value, 13);

    // Set again because GetNMethods left 13 in it; the check below relies on a value the object
    // would not write.
    value = 77;
    UniqueBstr name(SysAllocString(L"Port"));
    EXPECT_HR(extender->FindProp(name.get(), &value), S_FALSE);
    EXPECT_EQ(value, 77) << "the index is not written";

    // An invented address that must never be read or freed. It serves only to show that S_FALSE
    // leaves the caller's pointer as it was.
    BSTR untouched = reinterpret_cast<BSTR>(0x1234);
    EXPECT_HR(extender->GetPropName(0, 0, &untouched), S_FALSE);
    EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1234));

    VARIANT variant;
    V_VT(&variant) = VT_I4;
    V_I4(&variant) = 5;
    EXPECT_HR(extender->GetPropVal(0, &variant), S_FALSE);
    EXPECT_EQ(V_VT(&variant), VT_I4);
    EXPECT_HR(extender->SetPropVal(0, &variant), S_FALSE);

    // Takes an index below the range, the first and last method indexes and one far beyond. None
    // is refused: with no properties every readable or writable question is answered with FALSE,
    // and the default value is empty even for existing methods.
    for (long index : {-1L, 0L, 12L, 99L}) {
        // 7 is neither TRUE nor FALSE, so the comparison passes only if the object really wrote
        // its answer.
        BOOL flag = 7;
        EXPECT_HR(extender->IsPropReadable(index, &flag), S_OK);
        EXPECT_EQ(flag, FALSE);
        flag = 7;
        EXPECT_HR(extender->IsPropWritable(index, &flag), S_OK);
        EXPECT_EQ(flag, FALSE);
        // The previous round left the variant empty, so it gets a type again; otherwise VT_EMPTY
        // would prove nothing from the second index on.
        V_VT(&variant) = VT_I4;
        EXPECT_HR(extender->GetParamDefValue(index, index, &variant), S_OK);
        EXPECT_EQ(V_VT(&variant), VT_EMPTY);
    }

    BSTR extensionName = nullptr;
    EXPECT_HR(extender->RegisterExtensionAs(&extensionName), S_OK);
    EXPECT_EQ(textOf(extensionName), u"Orvalis.TagPort");
    // The string was allocated for the caller, who has to free it.
    SysFreeString(extensionName);

    VARIANT result;
    VariantInit(&result);
    // Method 0 takes no parameters, so a null array is accepted. Its result is a string owned by
    // the caller, released by the VariantClear below.
    EXPECT_HR(extender->CallAsFunc(0, &result, nullptr), S_OK);
    EXPECT_EQ(V_VT(&result), VT_BSTR);
    EXPECT_EQ(textOf(V_BSTR(&result)), u"1.2.33");
    VariantClear(&result);
    // The object is released before the last check so that a call made to the component during
    // destruction would be caught as well.
    extender.reset();
    expectNoCalls();
}

// The catalogue, the language and GetInfo in each unbound state; only a
// component without ILanguageExtender still sees SetLocale and GetInfo.
TEST_P(BuiltInAnswersTest, CatalogueLanguageAndInfoAreTheObjectsOwn) {
    ComPtr<ILanguageExtender> extender = createBridge<ILanguageExtender>(IID_ILanguageExtender);
    ComPtr<IInitDone> initDone = query<IInitDone>(extender.get(), IID_IInitDone);
    if (GetParam() == Unbound::AfterDone) {
        EXPECT_HR(initDone->Done(), S_OK);
        expectSingleCall(Slot::Done);
    }
    // Of the three states only this one still has a live component, so it decides which calls are
    // expected on record below.
    const bool componentHeld = GetParam() == Unbound::WithoutExtender;

    // The Russian name leads to index 5, just as Open does in the binding tests. No locale has
    // been set yet, so the search covers both languages whatever the current one is.
    UniqueBstr open(SysAllocString(L"Подключить"));
    long value = -2;
    EXPECT_HR(extender->FindMethod(open.get(), &value), S_OK);
    EXPECT_EQ(value, 5);
    BSTR name = nullptr;
    // 12 is the last valid index and 0 selects the English name.
    EXPECT_HR(extender->GetMethodName(12, 0, &name), S_OK);
    EXPECT_EQ(textOf(name), u"ClearTable");
    SysFreeString(name);
    // The seven parameters counted here are what the array passed to CallAsFunc(1) further down is
    // sized for.
    EXPECT_HR(extender->GetNParams(1, &value), S_OK);
    EXPECT_EQ(value, 7);
    BOOL hasValue = 7;
    EXPECT_HR(extender->HasRetVal(5, &hasValue), S_OK);
    EXPECT_EQ(hasValue, TRUE);
    EXPECT_HR(extender->CallAsProc(5, nullptr), S_OK);
    // 13 is the first index past the catalogue. It gives S_FALSE, where index 5 just above gives
    // S_OK even with a null parameter array.
    EXPECT_HR(extender->CallAsProc(13, nullptr), S_FALSE);

    UniqueBstr rus(SysAllocString(L"rus"));
    EXPECT_HR(query<ILocale>(extender.get(), IID_ILocale)->SetLocale(rus.get()), S_OK);
    if (componentHeld) {
        // The language reaches the component through its dispatch interface, which is why a
        // component without an extender still receives it.
        EXPECT_EQ(expectSingleCall(Slot::Invoke).first, 1013);
    }
    VariantArray params(7);
    VARIANT result;
    VariantInit(&result);
    // Method 1 writes its description into the parameters and returns a boolean. Element 0 is the
    // display name in the current language, hence the need to call SetLocale first.
    EXPECT_HR(extender->CallAsFunc(1, &result, params.put()), S_OK);
    EXPECT_EQ(V_VT(&result), VT_BOOL);
    EXPECT_EQ(textOf(V_BSTR(&params[0])), u"Орвалис: RFID-считыватели");
    // Frees the strings the call placed in the elements. The result needs no such treatment, as a
    // boolean owns nothing.
    for (LONG i = 0; i < 7; ++i) VariantClear(&params[i]);

    VariantArray info(1);
    EXPECT_HR(initDone->GetInfo(info.put()), S_OK);
    if (componentHeld) expectSingleCall(Slot::GetInfo);
    EXPECT_EQ(V_VT(&info[0]), VT_I4);
    EXPECT_EQ(V_I4(&info[0]), 2000);
    expectNoCalls();
}

INSTANTIATE_TEST_SUITE_P(States, BuiltInAnswersTest,
                         ::testing::Values(Unbound::Absent, Unbound::WithoutExtender,
                                           Unbound::AfterDone),
                         [](const auto& info) {
                             switch (info.param) {
                             case Unbound::Absent: return std::string("ComponentAbsent");
                             case Unbound::WithoutExtender: return std::string("WithoutExtender");
                             case Unbound::AfterDone: return std::string("AfterDone");
                             }
                             // No enumerator gets here; the line gives the lambda a return value
                             // on every path.
                             return std::string();
                         });

// ---- forwarding ---------------------------------------------------------------

// What the platform passes; each forwarded slot must hand these very
// pointers on.
struct PlatformArguments {
    long number = 0;
    BSTR text = nullptr;
    // Zero initialisation makes this VT_EMPTY, so the destructor can clear it even when the slot
    // under test never touches it.
    VARIANT variant{};
    SAFEARRAY* array = nullptr;
    // Answers written into text and variant belong to the caller and are freed here. SysFreeString
    // ignores null, so rows that leave text alone need no special case.
    ~PlatformArguments() {
        SysFreeString(text);
        VariantClear(&variant);
    }
};

// One row per method: call makes the request, while slot, first, second and platformPointer say
// what the fake must have recorded for it.
struct ForwardedSlot {
    const char* name;
    Slot slot;
    // The integer arguments as the component should see them, with 0 where the method has fewer
    // than two. They must match the literals inside call.
    long first;
    long second;
    std::function<HRESULT(ILanguageExtender*, PlatformArguments&)> call;
    // A function rather than a stored address, because the arguments are created anew in each test
    // and their addresses are known only then.
    std::function<const void*(PlatformArguments&)> platformPointer;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show a row by
// name in its messages.
void PrintTo(const ForwardedSlot& row, std::ostream* out) { *out << row.name; }

// Several indexes lie outside the built-in catalogue of 0 to 12, such as 13, 99 and -5. If the
// object checked ranges before forwarding, those rows would fail. Slots whose arguments are copied
// or converted on the way are left to tests of their own.
const ForwardedSlot forwardedSlots[] = {
    {"GetNProps", Slot::GetNProps, 0, 0,
     [](ILanguageExtender* e, PlatformArguments& a) { return e->GetNProps(&a.number); },
     [](PlatformArguments& a) -> const void* { return &a.number; }},
    {"GetPropName", Slot::GetPropName, 3, 1,
     [](ILanguageExtender* e, PlatformArguments& a) { return e->GetPropName(3, 1, &a.text); },
     [](PlatformArguments& a) -> const void* { return &a.text; }},
    {"GetPropVal", Slot::GetPropVal, 4, 0,
     [](ILanguageExtender* e, PlatformArguments& a) { return e->GetPropVal(4, &a.variant); },
     [](PlatformArguments& a) -> const void* { return &a.variant; }},
    {"SetPropVal", Slot::SetPropVal, -5, 0,
     [](ILanguageExtender* e, PlatformArguments& a) { return e->SetPropVal(-5, &a.variant); },
     [](PlatformArguments& a) -> const void* { return &a.variant; }},
    {"GetNMethods", Slot::GetNMethods, 0, 0,
     [](ILanguageExtender* e, PlatformArguments& a) { return e->GetNMethods(&a.number); },
     [](PlatformArguments& a) -> const void* { return &a.number; }},
    {"GetMethodName", Slot::GetMethodName, 13, 2,
     [](ILanguageExtender* e, PlatformArguments& a) { return e->GetMethodName(13, 2, &a.text); },
     [](PlatformArguments& a) -> const void* { return &a.text; }},
    {"GetNParams", Slot::GetNParams, 1, 0,
     [](ILanguageExtender* e, PlatformArguments& a) { return e->GetNParams(1, &a.number); },
     [](PlatformArguments& a) -> const void* { return &a.number; }},
    {"GetParamDefValue", Slot::GetParamDefValue, 2, 6,
     [](ILanguageExtender* e, PlatformArguments& a) {
         // Two different indexes, so that swapping them on the way would be noticed.
         return e->GetParamDefValue(2, 6, &a.variant);
     },
     [](PlatformArguments& a) -> const void* { return &a.variant; }},
    {"CallAsProc", Slot::CallAsProc, 99, 0,
     [](ILanguageExtender* e, PlatformArguments& a) { return e->CallAsProc(99, &a.array); },
     [](PlatformArguments& a) -> const void* { return &a.array; }},
    {"CallAsFunc", Slot::CallAsFunc, 1, 0,
     [](ILanguageExtender* e, PlatformArguments& a) {
         return e->CallAsFunc(1, &a.variant, &a.array);
     },
     [](PlatformArguments& a) -> const void* { return &a.variant; }},
};

// S_FALSE and the bare 2 are both successes. They show that the object returns the component's
// exact code instead of folding every success into S_OK.
const HRESULT componentResults[] = {S_OK, S_FALSE, static_cast<HRESULT>(2), componentFailure};

class ForwardingTest : public BridgeTest,
                       public ::testing::WithParamInterface<std::tuple<ForwardedSlot, HRESULT>> {};

TEST_P(ForwardingTest, SlotReachesTheComponentUnchangedAndReturnsItsResult) {
    const auto& [row, componentResult] = GetParam();
    behaviour().slotResult[static_cast<int>(row.slot)] = componentResult;
    ComPtr<ILanguageExtender> extender = createBridge<ILanguageExtender>(IID_ILanguageExtender);
    PlatformArguments arguments;

    EXPECT_HR(row.call(extender.get(), arguments), componentResult);
    const fake_driver::Call call = expectSingleCall(row.slot);
    EXPECT_EQ(call.first, row.first);
    EXPECT_EQ(call.second, row.second);
    // Equal addresses mean that the component writes straight into the platform's storage, with no
    // intermediate copy that could lose or change an answer.
    EXPECT_EQ(call.pointer, row.platformPointer(arguments)) << "the platform's own pointer";
    // CallAsFunc passes two pointers. The row describes the result, so the parameter array is
    // checked here.
    if (row.slot == Slot::CallAsFunc) {
        EXPECT_EQ(call.secondPointer, &arguments.array);
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, ForwardingTest,
                         ::testing::Combine(::testing::ValuesIn(forwardedSlots),
                                            ::testing::ValuesIn(componentResults)),
                         [](const auto& info) {
                             // Ten rows and four results give 40 tests, named for example
                             // GetNProps_Success1 for S_FALSE. The failure gets a word instead of
                             // its number, because a failing HRESULT is negative and a minus sign
                             // is not allowed in a test name.
                             const HRESULT hr = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    (hr == componentFailure ? "Failure"
                                                            : "Success" + std::to_string(hr));
                         });

TEST_F(BridgeTest, IncomingNamesReachTheComponentAsCopies) {
    ComPtr<ILanguageExtender> extender = createBridge<ILanguageExtender>(IID_ILanguageExtender);
    using Find = HRESULT (STDMETHODCALLTYPE ILanguageExtender::*)(BSTR, long*);
    // Both lookups share one signature, so a member pointer lets the same checks run for
    // properties and for methods.
    for (auto [slot, find] : {std::pair<Slot, Find>{Slot::FindProp, &ILanguageExtender::FindProp},
                              std::pair<Slot, Find>{Slot::FindMethod, &ILanguageExtender::FindMethod}}) {
        SCOPED_TRACE(slotName(slot));
        behaviour().slotResult[static_cast<int>(slot)] = S_FALSE;
        // The whole BSTR, past an embedded NUL.
        constexpr wchar_t text[] = L"Подключить\0x";
        // The array holds 10 letters, the embedded NUL, the x and the closing NUL, 13 in all;
        // without the last one the length is 12.
        constexpr UINT length = std::size(text) - 1;
        // SysAllocStringLen takes the length as given, whereas SysAllocString would stop at the
        // embedded NUL and lose the x.
        UniqueBstr name(SysAllocStringLen(text, length));
        long index = -7;
        EXPECT_HR((extender.get()->*find)(name.get(), &index), S_FALSE);
        fake_driver::Call call = expectSingleCall(slot);
        EXPECT_TRUE(call.hasText);
        ASSERT_EQ(call.textLength, length);
        // Compares all 12 characters. A comparison that ended at the first NUL would miss a copy
        // cut off after the tenth.
        EXPECT_EQ(std::wmemcmp(call.text, text, length), 0);
        EXPECT_NE(call.pointer, name.get()) << "a copy, not the platform's string";
        EXPECT_EQ(call.secondPointer, &index);
        // 42 is what the fake answers. It arrives although the result is S_FALSE, since only the
        // name is copied and the index pointer is passed on directly.
        EXPECT_EQ(index, 42);

        // A null name must arrive as null and not as a freshly made empty string, so that the
        // component can tell the two apart.
        EXPECT_HR((extender.get()->*find)(nullptr, &index), S_FALSE);
        call = expectSingleCall(slot);
        EXPECT_FALSE(call.hasText);
    }
}

// Pairs a 16-bit answer from the component with the 32-bit BOOL the platform should receive for
// it.
struct BooleanCase {
    VARIANT_BOOL component;
    BOOL platform;
};

TEST_F(BridgeTest, YesNoAnswersOfTheComponentBecomeBoolsOfZeroOrOne) {
    ComPtr<ILanguageExtender> extender = createBridge<ILanguageExtender>(IID_ILanguageExtender);
    using Ask = HRESULT (STDMETHODCALLTYPE ILanguageExtender::*)(long, BOOL*);
    const std::pair<Slot, Ask> slots[] = {{Slot::IsPropReadable, &ILanguageExtender::IsPropReadable},
                                          {Slot::IsPropWritable, &ILanguageExtender::IsPropWritable},
                                          {Slot::HasRetVal, &ILanguageExtender::HasRetVal}};
    // VARIANT_TRUE is -1 and has to become 1. The last two are not proper VARIANT_BOOL values but
    // count as true because they are not zero; 0x100 would turn into FALSE if only its low byte
    // were looked at.
    const BooleanCase cases[] = {{VARIANT_TRUE, TRUE}, {VARIANT_FALSE, FALSE}, {1, TRUE}, {0x100, TRUE}};
    for (const auto& [slot, ask] : slots) {
        SCOPED_TRACE(slotName(slot));
        for (const BooleanCase& c : cases) {
            behaviour().boolAnswer = c.component;
            // The answer is converted after either success code, and the code itself is returned
            // unchanged.
            for (HRESULT result : {S_OK, S_FALSE}) {
                behaviour().slotResult[static_cast<int>(slot)] = result;
                BOOL answer = 7;
                EXPECT_HR((extender.get()->*ask)(8, &answer), result);
                EXPECT_EQ(answer, c.platform) << "component said " << c.component;
                const fake_driver::Call call = expectSingleCall(slot);
                EXPECT_EQ(call.first, 8);
                // Handing on the platform's pointer would let the component fill only two of the
                // four bytes: with 7 in it beforehand, VARIANT_TRUE would leave 0x0000FFFF, which
                // is 65535 and not 1.
                EXPECT_NE(call.pointer, &answer) << "a 16-bit boolean of the bridge's own";
            }
        }
        behaviour().slotResult[static_cast<int>(slot)] = componentFailure;
        BOOL answer = 7;
        EXPECT_HR((extender.get()->*ask)(8, &answer), componentFailure);
        EXPECT_EQ(answer, 7) << "nothing written after a failure";
        expectSingleCall(slot);
    }
}

// The component is bound and offers an extender here, yet the name still comes from the object
// itself.
TEST_F(BridgeTest, RegisterExtensionAsNeverReachesTheComponent) {
    ComPtr<ILanguageExtender> extender = createBridge<ILanguageExtender>(IID_ILanguageExtender);
    BSTR name = nullptr;
    EXPECT_HR(extender->RegisterExtensionAs(&name), S_OK);
    EXPECT_EQ(textOf(name), u"Orvalis.TagPort");
    SysFreeString(name);
    expectNoCalls();
}

// ---- null answer pointers ------------------------------------------------------

// A slot called with a null pointer where its answer goes. The object
// refuses it where it would write the answer itself; where it forwards, the
// component gets the platform's null as it is and answers for it.
// What the platform passes besides the null, made before any counting starts.
struct NullAnswerArguments {
    UniqueBstr name{SysAllocString(L"Open")};
    // Seven elements, as many as method 1 takes, so that the missing result pointer is the only
    // thing wrong with that call.
    VariantArray params{7};
};

// One row serves both tests below: without a component each call must be refused, and with one
// forwardedWhenBound tells whether the null travels on.
struct NullAnswerRow {
    const char* name;
    Slot slot;
    // False for the three yes/no questions, where the object converts the answer and writes it
    // itself, and for RegisterExtensionAs, which it never forwards.
    bool forwardedWhenBound;
    // Selects the recorded pointer in which the null should turn up. It is secondPointer for
    // FindMethod, whose first pointer is the copied name, and null for rows that are not
    // forwarded.
    const void* fake_driver::Call::*answerSeenByComponent;
    std::function<HRESULT(ILanguageExtender*, NullAnswerArguments&)> call;
};

// FindProp, GetPropName and GetPropVal have no row. Without a component they return S_FALSE and
// write nothing, so they have no built-in answer that could be refused.
const NullAnswerRow nullAnswerRows[] = {
    {"RegisterExtensionAs", Slot::RegisterExtensionAs, false, nullptr,
     [](ILanguageExtender* e, NullAnswerArguments&) { return e->RegisterExtensionAs(nullptr); }},
    {"GetNProps", Slot::GetNProps, true, &fake_driver::Call::pointer,
     [](ILanguageExtender* e, NullAnswerArguments&) { return e->GetNProps(nullptr); }},
    {"IsPropReadable", Slot::IsPropReadable, false, nullptr,
     [](ILanguageExtender* e, NullAnswerArguments&) { return e->IsPropReadable(0, nullptr); }},
    {"IsPropWritable", Slot::IsPropWritable, false, nullptr,
     [](ILanguageExtender* e, NullAnswerArguments&) { return e->IsPropWritable(0, nullptr); }},
    {"GetNMethods", Slot::GetNMethods, true, &fake_driver::Call::pointer,
     [](ILanguageExtender* e, NullAnswerArguments&) { return e->GetNMethods(nullptr); }},
    {"FindMethod", Slot::FindMethod, true, &fake_driver::Call::secondPointer,
     [](ILanguageExtender* e, NullAnswerArguments& a) {
         // The name exists in the catalogue, so the lookup would succeed and only the missing
         // index pointer can make the call fail.
         return e->FindMethod(a.name.get(), nullptr);
     }},
    {"GetMethodName", Slot::GetMethodName, true, &fake_driver::Call::pointer,
     [](ILanguageExtender* e, NullAnswerArguments&) { return e->GetMethodName(0, 1, nullptr); }},
    {"GetNParams", Slot::GetNParams, true, &fake_driver::Call::pointer,
     [](ILanguageExtender* e, NullAnswerArguments&) { return e->GetNParams(1, nullptr); }},
    {"GetParamDefValue", Slot::GetParamDefValue, true, &fake_driver::Call::pointer,
     [](ILanguageExtender* e, NullAnswerArguments&) { return e->GetParamDefValue(1, 0, nullptr); }},
    {"HasRetVal", Slot::HasRetVal, false, nullptr,
     [](ILanguageExtender* e, NullAnswerArguments&) { return e->HasRetVal(0, nullptr); }},
    {"CallAsFuncGetVersion", Slot::CallAsFunc, true, &fake_driver::Call::pointer,
     [](ILanguageExtender* e, NullAnswerArguments& a) {
         return e->CallAsFunc(0, nullptr, a.params.put());
     }},
    {"CallAsFuncGetDescription", Slot::CallAsFunc, true, &fake_driver::Call::pointer,
     [](ILanguageExtender* e, NullAnswerArguments& a) {
         // Method 1 would also fill the parameter array, so this row shows whether the result
         // pointer is checked before any parameter is written.
         return e->CallAsFunc(1, nullptr, a.params.put());
     }},
};

TEST_F(AbsentComponentTest, NullAnswerPointerIsRefusedBeforeAnythingIsAllocatedOrWritten) {
    // OLE Automation normally keeps freed strings for reuse, and a string served from that cache
    // does not reach the allocator being counted.
    ASSERT_TRUE(bstrCacheOff()) << "run with OANOCACHE=1, or string allocations go unseen";
    ComPtr<ILanguageExtender> extender = createBridge<ILanguageExtender>(IID_ILanguageExtender);
    for (const NullAnswerRow& row : nullAnswerRows) {
        SCOPED_TRACE(row.name);
        NullAnswerArguments arguments;
        long allocations = -1;
        HRESULT hr = S_OK;
        {
            // Counting is confined to this block, and the number is read out before the counter
            // ends. The assertions stay outside, so memory they need cannot affect the result.
            TaskAllocationCount count;
            hr = row.call(extender.get(), arguments);
            allocations = count.allocations();
        }
        EXPECT_HR(hr, E_POINTER);
        EXPECT_EQ(allocations, 0) << "nothing allocated for an answer that has nowhere to go";
        // Catches a description written halfway: the seven elements must be as empty as before the
        // call.
        for (LONG i = 0; i < 7; ++i)
            EXPECT_EQ(V_VT(&arguments.params[i]), VT_EMPTY) << "parameter " << i;
    }
    expectNoCalls();
}

TEST_F(BridgeTest, NullAnswerPointerReachesTheComponentOnlyWhereItWritesTheAnswer) {
    failEverySlot(componentFailure);  // the stand-in writes answers only on success
    ComPtr<ILanguageExtender> extender = createBridge<ILanguageExtender>(IID_ILanguageExtender);
    for (const NullAnswerRow& row : nullAnswerRows) {
        SCOPED_TRACE(row.name);
        NullAnswerArguments arguments;
        // A bound component makes no difference to these rows: the object refuses the null before
        // the component hears of the call.
        if (!row.forwardedWhenBound) {
            EXPECT_HR(row.call(extender.get(), arguments), E_POINTER);
            expectNoCalls();
            continue;
        }
        // The component's failure comes back instead of E_POINTER, which shows that the object did
        // not judge the null itself.
        EXPECT_HR(row.call(extender.get(), arguments), componentFailure);
        const fake_driver::Call call = expectSingleCall(row.slot);
        EXPECT_EQ(call.*row.answerSeenByComponent, nullptr) << "the platform's own null";
    }
}

// ---- IInitDone -------------------------------------------------------------------

TEST_F(BridgeTest, InitWithoutConnectionFailsBoundAndUnbound) {
    ComPtr<IInitDone> bound = createBridge<IInitDone>(IID_IInitDone);
    EXPECT_HR(bound->Init(nullptr), E_FAIL);
    // Affects only objects created from here on. The first one was bound at creation and stays so,
    // which lets one test cover both cases.
    behaviour().offersDriverDispatch = false;
    ComPtr<IInitDone> unbound = createBridge<IInitDone>(IID_IInitDone);
    EXPECT_HR(unbound->Init(nullptr), E_FAIL);
    expectNoCalls();
}

// Follows the connection's count through a full cycle: 1 before Init, 2 while it is held, 1 after
// Done. The repeated Done and the late Init then show that the object remains usable without its
// component.
TEST_F(BridgeTest, ConnectionAndComponentAreHeldFromInitToDoneAndReleasedOnce) {
    TestConnection connection;
    ComPtr<IInitDone> initDone = createBridge<IInitDone>(IID_IInitDone);
    ASSERT_HR(initDone->Init(&connection), S_OK);
    EXPECT_EQ(expectSingleCall(Slot::Init).pointer, &connection) << "the connection itself";
    EXPECT_REF(&connection, 2);
    EXPECT_EQ(fake().liveObjects, 1);

    EXPECT_HR(initDone->Done(), S_OK);
    expectSingleCall(Slot::Done);
    EXPECT_REF(&connection, 1);
    EXPECT_EQ(fake().liveObjects, 0) << "Done lets the component go";

    EXPECT_HR(initDone->Done(), S_OK) << "a second Done releases nothing twice";
    EXPECT_REF(&connection, 1);
    // The connection is stored again even so, and the Done that follows gives it back, which
    // returns the count to 1.
    EXPECT_HR(initDone->Init(&connection), S_OK) << "a later Init reaches no component";
    EXPECT_HR(initDone->Done(), S_OK);
    EXPECT_REF(&connection, 1);

    ComPtr<ILanguageExtender> extender = query<ILanguageExtender>(initDone.get(), IID_ILanguageExtender);
    UniqueBstr name(SysAllocString(L"ОчиститьТаблицу"));
    long index = -2;
    // The object now answers from its own catalogue; a bound component with an extender would have
    // received this lookup.
    EXPECT_HR(extender->FindMethod(name.get(), &index), S_OK);
    EXPECT_EQ(index, 12);
    expectNoCalls();
}

TEST_F(BridgeTest, SecondInitKeepsOnlyTheNewerConnection) {
    TestConnection earlier;
    TestConnection newer;
    ComPtr<IInitDone> initDone = createBridge<IInitDone>(IID_IInitDone);
    ASSERT_HR(initDone->Init(&earlier), S_OK);
    ASSERT_HR(initDone->Init(&newer), S_OK);
    EXPECT_EQ(takeCalls().size(), 2u);
    // Storing the newer connection must release the one it replaces, otherwise the earlier one
    // would stay referenced for good.
    EXPECT_REF(&earlier, 1);
    EXPECT_REF(&newer, 2);
    ASSERT_HR(initDone->Init(&newer), S_OK) << "the same connection again";
    expectSingleCall(Slot::Init);
    // Replacing a connection by itself has to add and release one reference. Only adding would
    // show 3 here, only releasing would show 1.
    EXPECT_REF(&newer, 2);
    EXPECT_HR(initDone->Done(), S_OK);
    expectSingleCall(Slot::Done);
    EXPECT_REF(&newer, 1);
}

TEST_F(BridgeTest, FailingInitStoresNothingAndFailingDoneReleasesNothing) {
    TestConnection connection;
    ComPtr<IInitDone> initDone = createBridge<IInitDone>(IID_IInitDone);
    behaviour().slotResult[static_cast<int>(Slot::Init)] = componentFailure;
    EXPECT_HR(initDone->Init(&connection), componentFailure);
    expectSingleCall(Slot::Init);
    EXPECT_REF(&connection, 1);

    behaviour().slotResult[static_cast<int>(Slot::Init)] = S_FALSE;
    // Init turns S_FALSE into S_OK, whereas the extender slots pass a component's success code
    // through unchanged.
    EXPECT_HR(initDone->Init(&connection), S_OK) << "any success of the component stores it";
    expectSingleCall(Slot::Init);
    EXPECT_REF(&connection, 2);

    behaviour().slotResult[static_cast<int>(Slot::Done)] = componentFailure;
    // After a failing Done the object keeps both the connection and the component, so the caller
    // can try Done again, as happens below.
    EXPECT_HR(initDone->Done(), componentFailure);
    expectSingleCall(Slot::Done);
    EXPECT_REF(&connection, 2);
    long count = 0;
    // Without a component the object would answer this from its catalogue. The recorded call is
    // what proves that the binding survived.
    EXPECT_HR(query<ILanguageExtender>(initDone.get(), IID_ILanguageExtender)->GetNMethods(&count), S_OK);
    expectSingleCall(Slot::GetNMethods);  // still bound

    behaviour().slotResult[static_cast<int>(Slot::Done)] = S_OK;
    EXPECT_HR(initDone->Done(), S_OK);
    expectSingleCall(Slot::Done);
    EXPECT_REF(&connection, 1);
}

TEST_F(BridgeTest, ComponentWithoutInitDoneRefusesInitAndSkipsDoneAndGetInfo) {
    behaviour().offersInitDone = false;
    TestConnection connection;
    ComPtr<IInitDone> initDone = createBridge<IInitDone>(IID_IInitDone);
    // With a component bound but no IInitDone on it, Init cannot be passed on. It fails and leaves
    // the connection unreferenced, unlike an object with no component at all, where Init succeeds.
    EXPECT_HR(initDone->Init(&connection), E_POINTER);
    EXPECT_REF(&connection, 1);
    VariantArray info(1);
    // GetInfo does not need the component's part: the object still writes 2000 into element 0 on
    // its own.
    EXPECT_HR(initDone->GetInfo(info.put()), S_OK);
    EXPECT_EQ(V_I4(&info[0]), 2000);
    long count = 0;
    EXPECT_HR(query<ILanguageExtender>(initDone.get(), IID_ILanguageExtender)->GetNMethods(&count), S_OK);
    expectSingleCall(Slot::GetNMethods);  // the extender is still forwarded to
    // Done succeeds although the component cannot be told, and still lets it go.
    EXPECT_HR(initDone->Done(), S_OK);
    EXPECT_EQ(fake().liveObjects, 0);
    expectNoCalls();
}

TEST_F(BridgeTest, GetInfoAlwaysLeavesVersion2000AfterTheComponentsSuccess) {
    ComPtr<IInitDone> initDone = createBridge<IInitDone>(IID_IInitDone);
    behaviour().longAnswer = 1234;  // what the component writes into element 0
    for (HRESULT result : {S_OK, S_FALSE}) {
        behaviour().slotResult[static_cast<int>(Slot::GetInfo)] = result;
        // Three elements, so that a write beyond element 0 would be noticed in element 1.
        VariantArray info(3);
        // The component's S_FALSE is returned as S_OK, and the 1234 it wrote is replaced by 2000.
        EXPECT_HR(initDone->GetInfo(info.put()), S_OK);
        EXPECT_EQ(expectSingleCall(Slot::GetInfo).pointer, info.put());
        EXPECT_EQ(V_VT(&info[0]), VT_I4);
        EXPECT_EQ(V_I4(&info[0]), 2000);
        EXPECT_EQ(V_VT(&info[1]), VT_EMPTY);
    }

    behaviour().slotResult[static_cast<int>(Slot::GetInfo)] = componentFailure;
    VariantArray info(1);
    V_VT(&info[0]) = VT_I4;
    // 77 is neither the component's 1234 nor the object's 2000, so a write from either side would
    // show.
    V_I4(&info[0]) = 77;
    EXPECT_HR(initDone->GetInfo(info.put()), componentFailure);
    expectSingleCall(Slot::GetInfo);
    EXPECT_EQ(V_I4(&info[0]), 77) << "element 0 not touched after a failure";

    SAFEARRAY* noArray = nullptr;
    // A null array and a null pointer to it are both refused before the component is called, as
    // the empty record confirms.
    EXPECT_HR(initDone->GetInfo(&noArray), E_POINTER);
    EXPECT_HR(initDone->GetInfo(nullptr), E_POINTER);
    expectNoCalls();
}

// ---- ILocale -------------------------------------------------------------------

std::u16string describedDisplayName(ILanguageExtender* extender) {
    // Makes the current language visible from outside: method 1 writes the description into its
    // parameters, with the display name in element 0. It works only where the object answers by
    // itself; a component with an extender would receive the call instead.
    VariantArray params(7);
    VARIANT result;
    VariantInit(&result);
    EXPECT_HR(extender->CallAsFunc(1, &result, params.put()), S_OK);
    VariantClear(&result);
    return textOf(V_BSTR(&params[0]));
}

TEST_F(BridgeTest, SetLocaleInvokesMember1013WithACopyOfTheName) {
    behaviour().offersExtender = false;  // so the description stays the object's own
    ComPtr<ILanguageExtender> extender = createBridge<ILanguageExtender>(IID_ILanguageExtender);
    ComPtr<ILocale> locale = query<ILocale>(extender.get(), IID_ILocale);

    UniqueBstr rus(SysAllocString(L"rus"));
    EXPECT_HR(locale->SetLocale(rus.get()), S_OK);
    // The fake records the dispatch call in general fields: first is the member number, second the
    // argument count and text the string argument.
    const fake_driver::Call call = expectSingleCall(Slot::Invoke);
    EXPECT_EQ(call.first, 1013);
    EXPECT_EQ(call.second, 1) << "one argument";
    EXPECT_EQ(call.argumentType, VT_BSTR);
    EXPECT_STREQ(call.text, L"rus");
    EXPECT_EQ(call.flags, DISPATCH_METHOD);
    EXPECT_EQ(call.locale, 0u);
    EXPECT_EQ(call.pointer, nullptr) << "no result asked for";
    EXPECT_EQ(describedDisplayName(extender.get()), u"Орвалис: RFID-считыватели");

    // The component is asked before the object changes its own language, so a refusal leaves the
    // two in agreement. The earlier Russian setting makes a wrongly applied eng visible.
    behaviour().slotResult[static_cast<int>(Slot::Invoke)] = componentFailure;
    UniqueBstr eng(SysAllocString(L"eng"));
    EXPECT_HR(locale->SetLocale(eng.get()), componentFailure);
    expectSingleCall(Slot::Invoke);
    EXPECT_EQ(describedDisplayName(extender.get()), u"Орвалис: RFID-считыватели")
        << "the language stays as it was";

    // Any success of the component lets the change through, and the caller sees plain S_OK.
    behaviour().slotResult[static_cast<int>(Slot::Invoke)] = S_FALSE;
    EXPECT_HR(locale->SetLocale(eng.get()), S_OK);
    expectSingleCall(Slot::Invoke);
    EXPECT_EQ(describedDisplayName(extender.get()), u"Orvalis: RFID readers");
}

TEST_F(AbsentComponentTest, OnlyExactlyRusMakesTheDescriptionRussian) {
    ComPtr<ILanguageExtender> extender = createBridge<ILanguageExtender>(IID_ILanguageExtender);
    ComPtr<ILocale> locale = query<ILocale>(extender.get(), IID_ILocale);
    // English is the language before any SetLocale call.
    EXPECT_EQ(describedDisplayName(extender.get()), u"Orvalis: RFID readers") << "a new object";

    // The whole BSTR counts: "rus" followed by an embedded NUL is no match.
    const std::pair<std::wstring_view, bool> names[] = {
        {L"rus", true},   {L"RUS", false},           {L"Rus", false}, {L"ru", false},
        {L"russian", false}, {L"rus ", false},       {L"rus", true},  {{L"rus\0", 4}, false},
        {L"rus", true},   {L"", false},              {{}, false}};
    // The exact rus recurs between the other names, so that a mismatch following it has to switch
    // back to English and not merely leave it alone.
    for (const auto& [name, russian] : names) {
        SCOPED_TRACE(name.data() ? std::wstring(name) : L"(null)");
        // Tells apart two kinds of missing text: the L"" entry has a data pointer and becomes a
        // BSTR of length 0, while the default view has none and is passed as null. Passing the
        // size keeps the trailing NUL of the four-character entry.
        UniqueBstr text(name.data() ? SysAllocStringLen(name.data(), static_cast<UINT>(name.size()))
                                    : nullptr);
        // Unknown names are no error: SetLocale accepts them and falls back to English.
        EXPECT_HR(locale->SetLocale(text.get()), S_OK);
        EXPECT_EQ(describedDisplayName(extender.get()),
                  russian ? u"Орвалис: RFID-считыватели" : u"Orvalis: RFID readers");
    }
}

// ---- destruction -------------------------------------------------------------

TEST_F(BridgeTest, LastReleaseLetsTheComponentGoButNotTheConnection) {
    TestConnection connection;
    ComPtr<IInitDone> initDone = createBridge<IInitDone>(IID_IInitDone);
    ASSERT_HR(initDone->Init(&connection), S_OK);
    expectSingleCall(Slot::Init);
    initDone.reset();
    EXPECT_EQ(fake().liveObjects, 0);
    EXPECT_REF(&connection, 2) << "only Done gives the connection back";
    expectNoCalls();
}

}  // namespace
}  // namespace bridge_test
