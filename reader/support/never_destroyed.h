// An object built in static storage on first use and never destroyed, for
// what a worker the host did not stop may still use while the process exits.
// Unlike a leaked heap object, it leaves nothing behind when the library is
// unloaded and loaded again.
#pragma once

#include <new>
#include <utility>

namespace tavoro {

template <typename T>
class NeverDestroyed {
public:
    template <typename... Args>
    explicit NeverDestroyed(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace tavoro
