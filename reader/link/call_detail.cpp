#include "call_detail.h"

namespace tavoro {

CallDetail& lastCallDetail() {
    thread_local CallDetail detail;
    return detail;
}

}  // namespace tavoro
