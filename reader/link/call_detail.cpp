/*
 * Keeps one record per thread, which beginCall resets so nothing from an earlier call remains.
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

}  // namespace tavoro
