// The virtual reader's and the relay's trace: the library's frame trace
// (reader/trace/frame_trace.h), so that all three read alike.
#pragma once

#include <string>

#include "reader/trace/frame_trace.h"
#include "simulator/wire.h"

namespace tavoro::sim {

using trace::StreamTracer;
using trace::Tracer;

inline std::string traceHex(const Bytes& raw) { return trace::requestHex(raw); }
inline std::string traceStrayHex(const Bytes& stray) { return trace::strayRequestHex(stray); }
inline std::string frameLabel(uint8_t code, const Bytes& payload, bool fromHost) {
    return trace::frameLabel(code, payload.data(), payload.size(), fromHost);
}

}  // namespace tavoro::sim
