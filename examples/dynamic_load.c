/*
 * dynamic_load: uses Tavoro without its header or import library, the way
 * many business programs do: the library is loaded at run time and each
 * function is looked up by its exported name.
 *
 *   dynamic_load READER [LIBRARY]
 *
 * READER is HOST:PORT, COMn or n. LIBRARY defaults to Tavoro.dll (Windows: the
 * program's own folder is searched first) or libtavoro.so (Linux).
 *
 * Exit status: 0 ok, 2 usage, 3 cannot load, look up or connect, 4 a reader
 * call failed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#  include <windows.h>
/* Every export is a plain C function with the caller-cleans-stack convention. */
#  define TAVORO_CDECL __cdecl
typedef HMODULE LibraryHandle;
#  define DEFAULT_LIBRARY "Tavoro.dll"
static LibraryHandle open_library(const char* path) { return LoadLibraryA(path); }
static void* find_function(LibraryHandle library, const char* name) {
    return (void*)GetProcAddress(library, name);
}
static void close_library(LibraryHandle library) { FreeLibrary(library); }
#else
#  include <dlfcn.h>
#  define TAVORO_CDECL
typedef void* LibraryHandle;
#  define DEFAULT_LIBRARY "libtavoro.so"
static LibraryHandle open_library(const char* path) { return dlopen(path, RTLD_NOW); }
static void* find_function(LibraryHandle library, const char* name) { return dlsym(library, name); }
static void close_library(LibraryHandle library) { dlclose(library); }
#endif

/* The argument and result types are fixed-size: 32-bit integers and pointers
 * to byte buffers that the caller owns. */
typedef int (TAVORO_CDECL* TCPConnectFn)(const char* address, int port);
typedef void (TAVORO_CDECL* TCPDisconnectFn)(void);
typedef int (TAVORO_CDECL* ComOpenFn)(int port);
typedef void (TAVORO_CDECL* ClosePortFn)(void);
typedef int (TAVORO_CDECL* GetTextFn)(unsigned char* text);
typedef int (TAVORO_CDECL* GetTemperatureFn)(int* temperature);
typedef int (TAVORO_CDECL* InventorySingleFn)(unsigned char* length, unsigned char* data);

struct Functions {
    TCPConnectFn tcpConnect;
    TCPDisconnectFn tcpDisconnect;
    ComOpenFn comOpen;
    ClosePortFn closePort;
    GetTextFn getHardwareVersion;
    GetTextFn getSoftwareVersion;
    GetTemperatureFn getTemperature;
    InventorySingleFn inventorySingle;
};

/* Looks up one name; the names are case-sensitive and spelled exactly as
 * exported. The pointer goes through void*, the usual idiom for
 * GetProcAddress and dlsym, and is then used with its real type. */
static void* look_up(LibraryHandle library, const char* name, int* failed) {
    void* function = find_function(library, name);
    if (function == NULL) {
        fprintf(stderr, "the library does not export %s\n", name);
        *failed = 1;
    }
    return function;
}

int main(int argc, char** argv) {
    const char* reader;
    const char* libraryPath = DEFAULT_LIBRARY;
    LibraryHandle library;
    struct Functions f;
    const char* colon;
    int tcp;
    int failed = 0;
    unsigned char hardware[7];
    unsigned char software[10];
    unsigned char single[128];
    unsigned char singleLength = 0;
    int temperature = 0;
    int status = 0;

    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s READER [LIBRARY]   (READER: HOST:PORT, COMn or n)\n", argv[0]);
        return 2;
    }
    reader = argv[1];
    if (argc == 3) libraryPath = argv[2];

    library = open_library(libraryPath);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s\n", libraryPath);
        return 3;
    }
    f.tcpConnect = (TCPConnectFn)look_up(library, "TCPConnect", &failed);
    f.tcpDisconnect = (TCPDisconnectFn)look_up(library, "TCPDisconnect", &failed);
    f.comOpen = (ComOpenFn)look_up(library, "ComOpen", &failed);
    f.closePort = (ClosePortFn)look_up(library, "ClosePort", &failed);
    f.getHardwareVersion = (GetTextFn)look_up(library, "UHFGetHardwareVersion", &failed);
    f.getSoftwareVersion = (GetTextFn)look_up(library, "UHFGetSoftwareVersion", &failed);
    f.getTemperature = (GetTemperatureFn)look_up(library, "UHFGetTemperature", &failed);
    f.inventorySingle = (InventorySingleFn)look_up(library, "UHFInventorySingle", &failed);
    if (failed) {
        close_library(library);
        return 3;
    }

    colon = strrchr(reader, ':');
    tcp = colon != NULL && colon != reader;
    if (tcp) {
        char host[64];
        size_t length = (size_t)(colon - reader);
        if (length >= sizeof host) length = sizeof host - 1;
        memcpy(host, reader, length);
        host[length] = '\0';
        if (f.tcpConnect(host, atoi(colon + 1)) != 0) { /* 1 on failure */
            fprintf(stderr, "cannot connect to %s\n", reader);
            f.tcpDisconnect(); /* a failed connect keeps its socket until then */
            close_library(library);
            return 3;
        }
    } else if ((reader[0] >= '0' && reader[0] <= '9') ||
               (strlen(reader) > 3 && (reader[0] == 'C' || reader[0] == 'c'))) {
        int port = atoi(reader[0] >= '0' && reader[0] <= '9' ? reader : reader + 3); /* COM3 or 3 */
        if (f.comOpen(port) != 0) { /* -1 to -6 on failure */
            fprintf(stderr, "cannot open %s\n", reader);
            f.closePort();
            close_library(library);
            return 3;
        }
    } else {
        fprintf(stderr, "reader address not understood: %s\n", reader);
        close_library(library);
        return 2;
    }

    if (f.getHardwareVersion(hardware) != 0 || f.getSoftwareVersion(software) != 0 ||
        f.getTemperature(&temperature) != 0) {
        fprintf(stderr, "the reader does not answer\n");
        status = 4;
    } else {
        printf("hardware version: %.*s\n", (int)hardware[0], (const char*)hardware + 1);
        printf("software version: %.*s\n", (int)software[0] - 1, (const char*)software + 1);
        printf("temperature: %d C\n", temperature);
        if (f.inventorySingle(&singleLength, single) == 0) {
            unsigned i;
            printf("single inventory: ");
            for (i = 0; i < singleLength; ++i) printf("%02X", single[i]);
            printf(" (PC and EPC)\n");
        } else {
            printf("single inventory: no tag\n");
        }
    }

    if (tcp)
        f.tcpDisconnect();
    else
        f.closePort();
    /* Unload only after the link is closed and no inventory runs. */
    close_library(library);
    return status;
}
