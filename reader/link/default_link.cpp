// The process-default link as the exports and the link's own tests use it.
// Kept out of the platform files, which hold only the system's calls: a
// program that makes its own links (the C++ reader API) links none of this.
#include "system_link.h"
#include "system_link_control.h"

namespace tavoro::link {

int32_t comOpen(int32_t port) { return defaultLink().comOpen(port); }
#if !defined(_WIN32)
int32_t comOpenPath(const char* devicePath) { return defaultLink().comOpenPath(devicePath); }
#endif
int32_t tcpConnect(const char* address, int32_t port) { return defaultLink().tcpConnect(address, port); }

void closePort() { defaultLink().closePort(); }

void tcpDisconnect() { defaultLink().tcpDisconnect(); }
LinkKind linkKind() { return defaultLink().kind(); }
int32_t linkWrite(const uint8_t* bytes, int32_t count) { return defaultLink().write(bytes, count); }
int32_t linkRead(uint8_t* buffer, int32_t capacity) { return defaultLink().read(buffer, capacity); }

}  // namespace tavoro::link

namespace tavoro {

LinkPort& systemLink() { return link::defaultLink(); }

}  // namespace tavoro
