/* Compiled by the header tests as C89, C99 and C++: the public header must
 * stand on its own in every host language mode the library supports. */
#include "tavoro.h"

int tavoro_header_check(void);

int tavoro_header_check(void) {
    uint8_t record[249];
    int32_t length = 0;
    TavoroCallDetail detail;
    int32_t (TAVORO_CALL *open_port)(int32_t) = ComOpen;
    TavoroGetLastCallDetail(&detail);
    return open_port(1) + UHF_GetReceived_EX(&length, record) + (int)UHFLockTag(0, 0, 0, 0, 0, 0);
}
