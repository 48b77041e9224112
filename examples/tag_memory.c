/*
 * tag_memory: finds one tag with a single inventory, writes words into its
 * user memory and reads them back.
 *
 *   tag_memory READER [HEXWORDS [WORDADDRESS]]
 *
 * READER is HOST:PORT, COMn or n (see example_link.h). HEXWORDS is the data to
 * write, 4 hex digits per 16-bit word (default 1234ABCD5678EF00, four words);
 * WORDADDRESS the first word of the user bank (default 0).
 *
 * Exit status: 0 the words read back equal the words written, 1 they differ,
 * 2 usage, 3 cannot connect, 4 a reader call failed.
 */
#include "example_link.h"

#define BANK_EPC 1
#define BANK_USER 3
#define MAX_WORDS 32

static int parse_hex(const char* text, uint8_t* bytes, unsigned capacity, unsigned* count) {
    unsigned length = (unsigned)strlen(text);
    unsigned i;
    if (length == 0 || length % 4 != 0 || length / 2 > capacity) return -1;
    for (i = 0; i < length / 2; ++i) {
        char pair[3];
        char* end = NULL;
        pair[0] = text[2 * i];
        pair[1] = text[2 * i + 1];
        pair[2] = '\0';
        bytes[i] = (uint8_t)strtoul(pair, &end, 16);
        if (end != pair + 2) return -1;
    }
    *count = length / 2;
    return 0;
}

int main(int argc, char** argv) {
    /* The access password, four bytes in the order they go to the tag. */
    static const uint8_t password[4] = {0, 0, 0, 0};
    uint8_t single[128]; /* UHFInventorySingle writes up to 97 bytes */
    uint8_t singleLength = 0;
    uint8_t written[2 * MAX_WORDS];
    uint8_t readBack[2 * MAX_WORDS]; /* room for 2 x the requested word count */
    unsigned byteCount = 0;
    uint32_t readLength = 0;
    unsigned long address = 0;
    unsigned pcEpcLength;
    const uint8_t* epc;
    unsigned epcBits;

    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s READER [HEXWORDS [WORDADDRESS]]\n", argv[0]);
        return 2;
    }
    if (parse_hex(argc > 2 ? argv[2] : "1234ABCD5678EF00", written, sizeof written, &byteCount) != 0) {
        fprintf(stderr, "HEXWORDS: 4 hex digits per word, at most %d words\n", MAX_WORDS);
        return 2;
    }
    if (argc > 3) address = strtoul(argv[3], NULL, 0);
    if (example_open(argv[1]) != 0) return 3;

    /* 1. One tag: PC, EPC and extra data; the PC's top five bits give the EPC length in words. */
    if (UHFInventorySingle(&singleLength, single) != 0 || singleLength < 2) {
        fprintf(stderr, "no tag answered the single inventory\n");
        example_close();
        return 4;
    }
    pcEpcLength = 2u + 2u * (single[0] >> 3);
    if (pcEpcLength > singleLength) pcEpcLength = singleLength;
    epc = single + 2;
    epcBits = 8u * (pcEpcLength - 2u);
    printf("tag ");
    example_print_hex(epc, pcEpcLength - 2u);
    printf("\n");

    /* 2. Select that tag by its EPC: the EPC bank holds CRC and PC first, so the
     *    EPC starts at bit 32. Lengths and addresses of data count 16-bit words. */
    if (UHFWriteData(password, BANK_EPC, 32, epcBits, epc, BANK_USER, (uint32_t)address,
                     (uint8_t)(byteCount / 2), written) != 0) {
        fprintf(stderr, "write refused (tag gone, locked, or wrong password)\n");
        example_close();
        return 4;
    }
    printf("wrote %u words at user word %lu: ", byteCount / 2, address);
    example_print_hex(written, byteCount);
    printf("\n");

    /* 3. Read them back from the same tag. */
    if (UHFReadData(password, BANK_EPC, 32, epcBits, epc, BANK_USER, (uint32_t)address,
                    byteCount / 2, readBack, &readLength) != 0) {
        fprintf(stderr, "read refused\n");
        example_close();
        return 4;
    }
    printf("read back %lu bytes: ", (unsigned long)readLength);
    example_print_hex(readBack, (unsigned)readLength);
    printf("\n");
    example_close();

    if (readLength != byteCount || memcmp(readBack, written, byteCount) != 0) {
        printf("MISMATCH\n");
        return 1;
    }
    printf("match\n");
    return 0;
}
