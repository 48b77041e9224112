// The library's own frame trace: every frame it writes and every byte it
// reads, named as the virtual reader names them, and the result of each
// transaction. Off unless the environment's TAVORO_TRACE names a file when
// the library loads, or TavoroSetTrace names one; while off, each hook costs
// one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavoro::trace {

extern std::atomic<bool> libraryTraceActive;

inline bool libraryTraceOn() { return libraryTraceActive.load(std::memory_order_relaxed); }

// Appends the trace to the file at `path`, starting with a line that names
// the time and `who` traces (several processes may append to one file);
// false (and the trace as it was) when it cannot be opened.
bool startLibraryTrace(const char* path, const std::string& who);
void stopLibraryTrace();

// A frame the library wrote (whole: the link takes frames in one write).
void traceFrameOut(const uint8_t* frame, size_t length);
// Bytes the library read, split into frames as they complete; a frame can
// span several reads.
void traceBytesIn(const uint8_t* bytes, size_t count);
// The end of a run of reads (an exchange, an inventory): what is left of an
// unfinished frame is shown as stray bytes.
void traceReadsEnd();
// The end of an exchange: traceReadsEnd, then the transaction's result for
// the request sent, its number and its name (resultName, transaction.h).
void traceTransactionEnd(uint8_t command, const uint8_t* payload, size_t payloadLength, int32_t result,
                         const char* resultName);

}  // namespace tavoro::trace
