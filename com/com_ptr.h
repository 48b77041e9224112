// Owning COM interface pointer: one reference, released exactly once.
#pragma once

#include <unknwn.h>

#include <cstddef>
#include <utility>

namespace orvalis {

template <class Interface>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    ComPtr(const ComPtr& other) noexcept : m_ptr(other.m_ptr) {
        if (m_ptr) m_ptr->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference the caller already owns.
    static ComPtr attach(Interface* owned) noexcept {
        ComPtr result;
        result.m_ptr = owned;
        return result;
    }

    Interface* get() const noexcept { return m_ptr; }
    Interface* operator->() const noexcept { return m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }

    // Out-parameter access: drops the current reference first.
    Interface** put() noexcept {
        reset();
        return &m_ptr;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

    Interface* detach() noexcept { return std::exchange(m_ptr, nullptr); }
    void reset() noexcept {
        if (Interface* old = std::exchange(m_ptr, nullptr)) old->Release();
    }

private:
    Interface* m_ptr = nullptr;
};

}  // namespace orvalis
