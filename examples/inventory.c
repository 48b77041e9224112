/*
 * inventory: connects to a reader, prints its versions, device identifier
 * and temperature, then runs a continuous inventory for a few seconds and
 * prints every distinct tag it saw.
 *
 *   inventory READER [SECONDS]      READER: HOST:PORT, COMn or n (see example_link.h)
 *
 * Exit status: 0 at least one tag read, 1 no tag read, 2 usage,
 * 3 cannot connect, 4 a reader call failed.
 */
#include "example_link.h"

#define MAX_TAGS 200
/* UHF_GetReceived_EX writes up to 249 bytes. */
#define RECORD_SIZE 256

typedef struct SeenTag {
    uint8_t epc[62];
    unsigned epcLength;
    unsigned long reads;
    int rssi;
    unsigned antenna;
} SeenTag;

static SeenTag seen[MAX_TAGS];
static unsigned seenCount;
static unsigned long totalReads;

/* Record layout: P, PC+EPC (P bytes), X, extra data (X bytes), RSSI (2 bytes,
 * signed, high byte first), antenna. */
static void take_record(const uint8_t* record, int32_t length) {
    unsigned p = record[0];
    unsigned x;
    unsigned epcLength;
    const uint8_t* epc = record + 3;
    int rssi;
    unsigned i;
    if (p < 2 || (int32_t)(p + 5) > length) return;
    x = record[1 + p];
    if ((int32_t)(p + x + 5) != length) return;
    epcLength = p - 2;
    rssi = (int)(short)((record[2 + p + x] << 8) | record[3 + p + x]);
    ++totalReads;
    for (i = 0; i < seenCount; ++i)
        if (seen[i].epcLength == epcLength && memcmp(seen[i].epc, epc, epcLength) == 0) break;
    if (i == seenCount) {
        if (seenCount == MAX_TAGS) return;
        ++seenCount;
        memcpy(seen[i].epc, epc, epcLength);
        seen[i].epcLength = epcLength;
        seen[i].reads = 0;
    }
    ++seen[i].reads;
    seen[i].rssi = rssi;
    seen[i].antenna = record[4 + p + x];
}

/* Takes what the ring holds now. A -1 means "no record this time": the ring
 * was empty, a malformed report was dropped, or the host fell a whole ring
 * behind and the unread reports were discarded. Calling again later is
 * always safe. */
static void take_waiting_records(void) {
    uint8_t record[RECORD_SIZE];
    int32_t length = 0;
    while (UHF_GetReceived_EX(&length, record) == 0) take_record(record, length);
}

int main(int argc, char** argv) {
    uint8_t hardware[7];
    uint8_t software[10];
    uint32_t deviceId = 0;
    int32_t temperature = 0;
    long seconds = 3;
    long tick;
    unsigned i;

    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s READER [SECONDS]   (READER: HOST:PORT, COMn or n)\n", argv[0]);
        return 2;
    }
    if (argc == 3) seconds = strtol(argv[2], NULL, 10);
    if (seconds < 1) seconds = 1;
    if (example_open(argv[1]) != 0) return 3;

    /* One request/reply call at a time, and none while the inventory runs. */
    if (UHFGetHardwareVersion(hardware) != 0 || UHFGetSoftwareVersion(software) != 0 ||
        UHFGetDeviceID(&deviceId) != 0 || UHFGetTemperature(&temperature) != 0) {
        fprintf(stderr, "the reader does not answer\n");
        example_close();
        return 4;
    }
    /* The hardware text's count byte leaves itself out; the software one counts itself. */
    printf("hardware version: %.*s\n", (int)hardware[0], (const char*)hardware + 1);
    printf("software version: %.*s\n", (int)software[0] - 1, (const char*)software + 1);
    printf("device id: 0x%08lX\n", (unsigned long)deviceId);
    printf("temperature: %ld C\n", (long)temperature);

    if (UHFInventory() != 0) {
        fprintf(stderr, "cannot start the inventory\n");
        example_close();
        return 4;
    }
    /* Take records often: the ring holds 20000 reports, and a host that
     * falls a full ring behind loses all of them at once. */
    for (tick = 0; tick < seconds * 50; ++tick) {
        take_waiting_records();
        example_sleep_ms(20);
    }
    if (UHFStopGet() != 0) fprintf(stderr, "warning: the reader did not confirm the stop\n");
    /* Reports that arrived before the stop can still be taken. */
    take_waiting_records();

    for (i = 0; i < seenCount; ++i) {
        printf("tag ");
        example_print_hex(seen[i].epc, seen[i].epcLength);
        printf("  reads %lu  rssi %d  antenna %u\n", seen[i].reads, seen[i].rssi, seen[i].antenna);
    }
    printf("%u distinct tags, %lu reads in %ld s\n", seenCount, totalReads, seconds);
    example_close();
    return seenCount > 0 ? 0 : 1;
}
