#include "reader_link.h"

namespace tavoro::gateway {

std::string ReaderAddress::text() const {
    if (kind == Kind::Serial) return device;
    return host + ":" + std::to_string(port);
}

}  // namespace tavoro::gateway
