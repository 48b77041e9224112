// The ReaderLink of a real reader: tavoro::Reader, one per configured
// reader, each with its own session and threads. The gateway supervises
// and reconnects itself, so the Reader runs without a reconnect policy.
#pragma once

#include <memory>

#include "reader_link.h"

namespace tavoro::gateway {

std::unique_ptr<ReaderLink> makeTavoroReaderLink(const ReaderAddress& address);

}  // namespace tavoro::gateway
