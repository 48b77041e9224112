// The stand-in driver implementation component: answers and records exactly
// what the test configured; nothing it does is a guess at the real one.
#include "fake_driver.h"

#include "com/addin_interfaces.h"
#include "bridge/guids.h"

#include <algorithm>
#include <cwchar>
#include <new>

namespace fake_driver {

namespace {

using orvalis::IDriverLanguageExtender;
using orvalis::IInitDone;
using orvalis::IRfidDriver;

// Plays a COM driver component whose answers come from the test's settings and whose calls are
// logged for the test to inspect. Most interface methods pack their arguments into a Call with
// callOf, pass it to answer, which records it and looks up the result set for that slot, and then
// fill the out value if that result is a success. Settings, log and object counters sit in the one
// State that state() returns, shared by all objects. QueryInterface, reference counting and the
// IRunnableObject methods are not logged. Objects come from createFakeDriver and delete themselves
// on the last Release.
Call callOf(Slot slot, long first = 0, long second = 0, const void* pointer = nullptr,
            const void* secondPointer = nullptr) {
    Call call{};
    call.slot = slot;
    call.first = first;
    call.second = second;
    call.pointer = pointer;
    call.secondPointer = secondPointer;
    return call;
}

// hasText tells a null BSTR from an empty one, since SysStringLen gives 0 for both. textLength
// keeps the full length even when the copy is cut to textCapacity - 1 characters, which leaves the
// last element as callOf initialised it.
void copyText(Call& call, BSTR text) {
    call.hasText = text != nullptr;
    call.textLength = SysStringLen(text);
    if (text) std::wmemcpy(call.text, text, std::min<unsigned>(call.textLength, textCapacity - 1));
}

// The slot's numeric value is the index into slotResult, so the enum and that array have to stay
// in step.
HRESULT resultOf(Slot slot) { return state().behaviour.slotResult[static_cast<int>(slot)]; }

// Records the call and gives the configured result; out values are written
// only when that result is a success.
HRESULT answer(const Call& call) {
    record(call);
    return resultOf(call.slot);
}

// Leaves *out untouched on a failure code, so a test can see whether the caller reads it anyway.
// S_FALSE counts as a success and is written.
void writeLong(HRESULT hr, long* out) {
    if (SUCCEEDED(hr)) *out = state().behaviour.longAnswer;
}
void writeBool(HRESULT hr, VARIANT_BOOL* out) {
    if (SUCCEEDED(hr)) *out = state().behaviour.boolAnswer;
}
// Allocates a new string on each success; the caller owns it and frees it with SysFreeString.
void writeName(HRESULT hr, BSTR* out) {
    if (SUCCEEDED(hr)) *out = SysAllocString(L"component");
}
// VariantInit does not release earlier contents, so the caller passes a variant that owns nothing.
void writeVariant(HRESULT hr, VARIANT* out) {
    if (!SUCCEEDED(hr)) return;
    VariantInit(out);
    V_VT(out) = VT_I4;
    V_I4(out) = state().behaviour.longAnswer;
}

// Several COM interfaces on one object: the single AddRef, Release and QueryInterface below
// override those of each base, so all interface pointers share one reference count.
class FakeDriver final : public IRfidDriver,
                         public IDriverLanguageExtender,
                         public IInitDone,
                         public IRunnableObject {
public:
    // liveObjects falls again in the destructor while objectsCreated does not, so a test can tell
    // a leaked object from one that was never made.
    FakeDriver() {
        ++state().liveObjects;
        ++state().objectsCreated;
    }
    ~FakeDriver() { --state().liveObjects; }

    // Reads the settings on each call, so a test can withdraw an interface between two queries. An
    // interface switched off gives E_NOINTERFACE, just like an unknown one.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        const Behaviour& behaviour = state().behaviour;
        *out = nullptr;
        // Each base has its own IUnknown, so this always goes through IRfidDriver: COM identity
        // requires the same pointer for each IUnknown query on an object.
        if (iid == IID_IUnknown)
            *out = static_cast<IRfidDriver*>(this);
        else if (iid == orvalis::IID_IRfidDriver && behaviour.offersDriverDispatch)
            *out = static_cast<IRfidDriver*>(this);
        else if (iid == orvalis::IID_ILanguageExtender && behaviour.offersExtender)
            *out = static_cast<IDriverLanguageExtender*>(this);
        else if (iid == orvalis::IID_IInitDone && behaviour.offersInitDone)
            *out = static_cast<IInitDone*>(this);
        else if (iid == IID_IRunnableObject && FAILED(behaviour.runResult))
            *out = static_cast<IRunnableObject*>(this);
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // Counts twice: m_refCount decides this object's lifetime, while state().references sums over
    // all objects and shows a test whether references are left.
    ULONG STDMETHODCALLTYPE AddRef() override {
        ++state().references;
        return static_cast<ULONG>(++m_refCount);
    }
    ULONG STDMETHODCALLTYPE Release() override {
        --state().references;
        // Kept in a local because the member no longer exists after delete this.
        const long remaining = --m_refCount;
        if (remaining == 0) delete this;
        return static_cast<ULONG>(remaining);
    }

    // IDispatch of the driver dispatch interface
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override {
        // The type-info and name lookups share the OtherDispatch slot, so they have one configured
        // result and cannot be told apart in the log. Their out arguments are not written.
        return answer(callOf(Slot::OtherDispatch));
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override {
        return answer(callOf(Slot::OtherDispatch));
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return answer(callOf(Slot::OtherDispatch));
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID, LCID locale, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                     UINT*) override {
        // Logs the argument count as second, with -1 for a null params, so that differs from a
        // call with 0 arguments. The result variant is only logged by address and is not filled,
        // even on success.
        Call call = callOf(Slot::Invoke, member, params ? static_cast<long>(params->cArgs) : -1,
                           result, params ? params->rgvarg : nullptr);
        call.flags = flags;
        call.locale = locale;
        if (params && params->cArgs > 0) {
            // IDispatch passes arguments in reverse, so rgvarg[0] is the last one; the others are
            // only reachable through the logged pointer.
            call.argumentType = V_VT(&params->rgvarg[0]);
            if (call.argumentType == VT_BSTR) copyText(call, V_BSTR(&params->rgvarg[0]));
        }
        return answer(call);
    }

    // IInitDone
    HRESULT STDMETHODCALLTYPE Init(IDispatch* connection) override {
        // Logs the address of the connection without taking a reference, so the test may compare
        // it but must not rely on it staying alive.
        return answer(callOf(Slot::Init, 0, 0, connection));
    }
    HRESULT STDMETHODCALLTYPE Done() override { return answer(callOf(Slot::Done)); }
    // On success the caller must have supplied an array of VARIANTs that contains index 0.
    // SafeArrayPutElement stores a copy, so the local value can go out of scope.
    HRESULT STDMETHODCALLTYPE GetInfo(SAFEARRAY** info) override {
        const HRESULT hr = answer(callOf(Slot::GetInfo, 0, 0, info));
        if (SUCCEEDED(hr)) {
            VARIANT value;
            VariantInit(&value);
            V_VT(&value) = VT_I4;
            V_I4(&value) = state().behaviour.longAnswer;
            LONG first = 0;
            SafeArrayPutElement(*info, &first, &value);
        }
        return hr;
    }

    // ILanguageExtender, the component's form
    HRESULT STDMETHODCALLTYPE RegisterExtensionAs(BSTR* name) override {
        const HRESULT hr = answer(callOf(Slot::RegisterExtensionAs, 0, 0, name));
        writeName(hr, name);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetNProps(long* count) override {
        const HRESULT hr = answer(callOf(Slot::GetNProps, 0, 0, count));
        writeLong(hr, count);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE FindProp(BSTR name, long* index) override {
        Call call = callOf(Slot::FindProp, 0, 0, name, index);
        // The text must be in the Call before answer, because record stores a copy of it. The
        // characters are kept since the caller may free the BSTR after the call.
        copyText(call, name);
        const HRESULT hr = answer(call);
        writeLong(hr, index);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetPropName(long index, long alias, BSTR* name) override {
        const HRESULT hr = answer(callOf(Slot::GetPropName, index, alias, name));
        writeName(hr, name);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetPropVal(long index, VARIANT* value) override {
        const HRESULT hr = answer(callOf(Slot::GetPropVal, index, 0, value));
        writeVariant(hr, value);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetPropVal(long index, VARIANT* value) override {
        // Logs only the address of the variant; its contents are neither read nor copied.
        return answer(callOf(Slot::SetPropVal, index, 0, value));
    }
    HRESULT STDMETHODCALLTYPE IsPropReadable(long index, VARIANT_BOOL* readable) override {
        const HRESULT hr = answer(callOf(Slot::IsPropReadable, index, 0, readable));
        writeBool(hr, readable);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE IsPropWritable(long index, VARIANT_BOOL* writable) override {
        const HRESULT hr = answer(callOf(Slot::IsPropWritable, index, 0, writable));
        writeBool(hr, writable);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetNMethods(long* count) override {
        const HRESULT hr = answer(callOf(Slot::GetNMethods, 0, 0, count));
        writeLong(hr, count);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE FindMethod(BSTR name, long* index) override {
        Call call = callOf(Slot::FindMethod, 0, 0, name, index);
        copyText(call, name);
        const HRESULT hr = answer(call);
        writeLong(hr, index);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetMethodName(long index, long alias, BSTR* name) override {
        const HRESULT hr = answer(callOf(Slot::GetMethodName, index, alias, name));
        writeName(hr, name);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetNParams(long index, long* count) override {
        const HRESULT hr = answer(callOf(Slot::GetNParams, index, 0, count));
        writeLong(hr, count);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetParamDefValue(long index, long parameter,
                                               VARIANT* value) override {
        const HRESULT hr = answer(callOf(Slot::GetParamDefValue, index, parameter, value));
        writeVariant(hr, value);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE HasRetVal(long index, VARIANT_BOOL* hasValue) override {
        const HRESULT hr = answer(callOf(Slot::HasRetVal, index, 0, hasValue));
        writeBool(hr, hasValue);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CallAsProc(long index, SAFEARRAY** params) override {
        // Here params is the first logged pointer; in CallAsFunc that place holds the result, and
        // params moves to secondPointer.
        return answer(callOf(Slot::CallAsProc, index, 0, params));
    }
    HRESULT STDMETHODCALLTYPE CallAsFunc(long index, VARIANT* result,
                                         SAFEARRAY** params) override {
        const HRESULT hr = answer(callOf(Slot::CallAsFunc, index, 0, result, params));
        writeVariant(hr, result);
        return hr;
    }

    // IRunnableObject: present only to let OleRun fail.
    HRESULT STDMETHODCALLTYPE GetRunningClass(LPCLSID) override { return E_NOTIMPL; }
    // QueryInterface offers this interface only while runResult is a failure. Without it OleRun
    // succeeds on its own, so a successful result needs no Run.
    HRESULT STDMETHODCALLTYPE Run(LPBINDCTX) override { return state().behaviour.runResult; }
    BOOL STDMETHODCALLTYPE IsRunning() override { return FALSE; }
    HRESULT STDMETHODCALLTYPE LockRunning(BOOL, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetContainedObject(BOOL) override { return E_NOTIMPL; }

private:
    long m_refCount = 0;
};

}  // namespace

State& state() {
    // Built on first use and kept until the program ends, so settings, log and counters carry over
    // from one test to the next unless they are reset.
    static State instance;
    return instance;
}

void record(const Call& call) {
    State& current = state();
    // A full log still counts the call, so the test sees an overflow.
    if (current.callCount < callCapacity) current.calls[current.callCount] = call;
    // Counted after storing, so the first call lands at index 0. callCount can exceed
    // callCapacity, so a loop over calls must stop at the smaller of the two.
    ++current.callCount;
}

HRESULT createFakeDriver(REFIID iid, void** out) {
    FakeDriver* object = new (std::nothrow) FakeDriver;
    if (!object) return E_OUTOFMEMORY;
    // Holds the object during QueryInterface. On success the count goes 1, 2, then 1 after
    // Release, and that one belongs to the caller. On a refusal it goes from 1 to 0, which deletes
    // the object and leaves *out null.
    object->AddRef();
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

}  // namespace fake_driver
