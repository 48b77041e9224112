// The library's process-global link (the LinkState of one loaded library):
// the LinkPort that every export uses, routed by the transport opened last.
#pragma once

#include "link_port.h"

namespace tavoro {

LinkPort& systemLink();

}  // namespace tavoro
