// Reference count of an object that lives in one single-threaded apartment.
#pragma once

#include <windows.h>

namespace orvalis {

class SingleThreadObjectRoot {
public:
    // Plain arithmetic: every call arrives on the apartment's own thread.
    ULONG InternalAddRef() noexcept { return static_cast<ULONG>(++m_refCount); }
    ULONG InternalRelease() noexcept { return static_cast<ULONG>(--m_refCount); }

    // Runs before the wrapper gives back its module lock; objects that hold
    // references to others shadow it to let them go there.
    void finalRelease() noexcept {}

protected:
    SingleThreadObjectRoot() noexcept = default;
    ~SingleThreadObjectRoot() = default;

private:
    long m_refCount = 0;
};

}  // namespace orvalis
