// The stand-in driver implementation component: what a test sets and what it
// observes. The component runs in the test process (in-proc server), so the
// test reaches this state through the DLL's fakeDriverState export.
#pragma once

#include <windows.h>
#include <oaidl.h>

namespace fake_driver {

// {6F1D2C3A-8B4E-4F7A-9C51-2E7B0D4A9F13}: the stand-in's own class.
inline constexpr CLSID CLSID_FakeRfidDriver = {
    0x6F1D2C3A, 0x8B4E, 0x4F7A, {0x9C, 0x51, 0x2E, 0x7B, 0x0D, 0x4A, 0x9F, 0x13}};

enum class Slot : int {
    // IInitDone
    Init,
    Done,
    GetInfo,
    // ILanguageExtender
    RegisterExtensionAs,
    GetNProps,
    FindProp,
    GetPropName,
    GetPropVal,
    SetPropVal,
    IsPropReadable,
    IsPropWritable,
    GetNMethods,
    FindMethod,
    GetMethodName,
    GetNParams,
    GetParamDefValue,
    HasRetVal,
    CallAsProc,
    CallAsFunc,
    // the driver dispatch interface
    Invoke,
    OtherDispatch,  // GetTypeInfoCount, GetTypeInfo, GetIDsOfNames: never expected
    Count
};

struct Behaviour {
    bool offersDriverDispatch = true;
    bool offersExtender = true;
    bool offersInitDone = true;
    HRESULT createResult = S_OK;  // the class object's CreateInstance
    HRESULT runResult = S_OK;     // IRunnableObject::Run; offered only when this fails
    HRESULT slotResult[static_cast<int>(Slot::Count)] = {};
    // Written on success: into long outputs, as VT_I4 into VARIANT outputs
    // and into GetInfo's element 0.
    long longAnswer = 42;
    VARIANT_BOOL boolAnswer = VARIANT_FALSE;
};

constexpr int textCapacity = 64;

struct Call {
    Slot slot;
    long first;          // index, dispatch id
    long second;         // alias, parameter index, argument count of Invoke
    const void* pointer; // the out or in/out pointer, the BSTR, the connection, Invoke's result
    const void* secondPointer;  // CallAsFunc's parameters; Invoke's argument array
    bool hasText;        // a string argument (FindProp, FindMethod, Invoke's VT_BSTR) was not null
    unsigned textLength; // its SysStringLen
    wchar_t text[textCapacity];
    VARTYPE argumentType;  // Invoke's first argument
    WORD flags;            // Invoke
    LCID locale;           // Invoke
};

constexpr int callCapacity = 64;

struct State {
    Behaviour behaviour;
    int callCount = 0;
    Call calls[callCapacity];
    long liveObjects = 0;
    long objectsCreated = 0;
    long references = 0;  // held on all live instances together
};

using StateFunction = State*(__cdecl*)();

}  // namespace fake_driver
