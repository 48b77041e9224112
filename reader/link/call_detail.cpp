/*
 * Keeps one call record per thread, reset as a whole when a call begins, and refuses null pointer
 * arguments through it.
 */
#include "call_detail.h"

namespace tavoro {

CallDetail& lastCallDetail() {
    thread_local CallDetail detail;
    return detail;
}

CallDetail& beginCall(uint8_t command) {
    CallDetail& detail = lastCallDetail();
    detail = CallDetail{};
    detail.command = command;
    return detail;
}

bool refusedNullPointer(uint8_t command, std::initializer_list<PointerArgument> pointers) {
    for (const PointerArgument& argument : pointers) {
        if (!argument.needed || argument.pointer != nullptr) continue;
        // When no needed pointer is null, no record is begun and the earlier one stays.
        CallDetail& detail = beginCall(command);
        detail.refusal = Refusal::ArgumentInvalid;
        detail.reason = argument.whenNull;
        return true;
    }
    return false;
}

}  // namespace tavoro
