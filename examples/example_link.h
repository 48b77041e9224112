/*
 * Opening the reader link from a command-line argument, shared by the
 * example hosts.
 *
 *   HOST:PORT   TCP to the reader's IPv4 address, e.g. 192.168.1.200:6000
 *   COMn, n     serial port n at 115200 8N1 (Windows; COM10 and above work too)
 *   /dev/...    a serial device (Linux builds only)
 */
#ifndef TAVORO_EXAMPLE_LINK_H
#define TAVORO_EXAMPLE_LINK_H

#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#  define _POSIX_C_SOURCE 199309L
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <time.h>
#endif

#include "tavoro.h"

/* Each example uses only some of these helpers. */
#if defined(__GNUC__)
#  define EXAMPLE_HELPER static __attribute__((unused))
#else
#  define EXAMPLE_HELPER static
#endif

enum { EXAMPLE_LINK_NONE, EXAMPLE_LINK_TCP, EXAMPLE_LINK_SERIAL };
static int example_link_kind = EXAMPLE_LINK_NONE;

EXAMPLE_HELPER void example_sleep_ms(unsigned ms) {
#if defined(_WIN32)
    Sleep(ms);
#else
    struct timespec pause;
    pause.tv_sec = (time_t)(ms / 1000u);
    pause.tv_nsec = (long)(ms % 1000u) * 1000000L;
    nanosleep(&pause, NULL);
#endif
}

/* The port number of "COMn" or of a plain "n"; -1 for anything else. */
EXAMPLE_HELPER long example_com_port(const char* where) {
    const char* digits = where;
    char* end = NULL;
    long port;
    if ((where[0] == 'C' || where[0] == 'c') && (where[1] == 'O' || where[1] == 'o') &&
        (where[2] == 'M' || where[2] == 'm'))
        digits = where + 3;
    if (digits[0] < '0' || digits[0] > '9') return -1;
    port = strtol(digits, &end, 10);
    return *end == '\0' ? port : -1;
}

/* Opens the link named by `where`; 0 on success, -1 (with a message) otherwise. */
EXAMPLE_HELPER int example_open(const char* where) {
    const char* colon = strrchr(where, ':');
    long com_port = example_com_port(where);
    if (colon != NULL && colon != where && colon[1] != '\0') {
        char host[64];
        size_t length = (size_t)(colon - where);
        long port = strtol(colon + 1, NULL, 10);
        if (length >= sizeof host || port <= 0 || port > 65535) {
            fprintf(stderr, "not a HOST:PORT address: %s\n", where);
            return -1;
        }
        memcpy(host, where, length);
        host[length] = '\0';
        /* TCPConnect returns 1, not -1, when it fails. */
        if (TCPConnect(host, (int32_t)port) != 0) {
            fprintf(stderr, "cannot connect to %s port %ld\n", host, port);
            /* A failed connect keeps its socket until TCPDisconnect. */
            TCPDisconnect();
            return -1;
        }
        example_link_kind = EXAMPLE_LINK_TCP;
        return 0;
    }
    if (com_port >= 0) {
        int32_t result = ComOpen((int32_t)com_port);
        if (result != 0) {
            fprintf(stderr, "cannot open %s (ComOpen %ld)\n", where, (long)result);
            /* A port that failed after it was opened stays open until closed. */
            ClosePort();
            return -1;
        }
        example_link_kind = EXAMPLE_LINK_SERIAL;
        return 0;
    }
#if !defined(_WIN32)
    if (where[0] == '/') {
        if (ComOpenPath(where) != 0) {
            fprintf(stderr, "cannot open %s\n", where);
            ClosePort();
            return -1;
        }
        example_link_kind = EXAMPLE_LINK_SERIAL;
        return 0;
    }
#endif
    fprintf(stderr, "reader address not understood: %s (HOST:PORT, COMn or n)\n", where);
    return -1;
}

/* Closes what example_open opened: each transport has its own close call. */
EXAMPLE_HELPER void example_close(void) {
    if (example_link_kind == EXAMPLE_LINK_TCP) TCPDisconnect();
    if (example_link_kind == EXAMPLE_LINK_SERIAL) ClosePort();
    example_link_kind = EXAMPLE_LINK_NONE;
}

EXAMPLE_HELPER void example_print_hex(const uint8_t* bytes, unsigned count) {
    unsigned i;
    for (i = 0; i < count; ++i) printf("%02X", (unsigned)bytes[i]);
}

#endif /* TAVORO_EXAMPLE_LINK_H */
