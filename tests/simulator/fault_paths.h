// What each fault of the virtual reader does to a real exchange of the
// library: one table, run natively (the shared library, TCP and a pty) and
// under Wine (Tavoro.dll, TCP and a mapped COM port).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "tavoro.h"

namespace tavoro::test::fault_paths {

enum class Transport { Tcp, Serial };

struct FaultPath {
    const char* name;
    const char* fault;      // fault rule on UHFGetTemperature (0x34); empty: none
    int32_t result;         // TransactionResult of the exchange
    int32_t refusal;        // refusal of the call (0 none, 1 transaction, 2 reply test, 3 too short)
    int32_t replyCode;      // code of the first complete frame, -1 for none
};

// Far longer than the poll windows (about 120 ms over TCP, 450 ms over
// serial), which a loaded machine stretches.
inline const char* lateFault(Transport transport) {
    return transport == Transport::Tcp ? "late=1000" : "late=2000";
}

inline std::vector<FaultPath> faultPaths() {
    return {
        {"none", "", 0, 0, 0x35},
        {"silent", "silent", -2, 1, -1},
        {"ignore", "ignore", -2, 1, -1},
        {"late", "late", -2, 1, -1},
        {"close", "close", -2, 1, -1},
        {"checksum", "checksum", -3, 1, -1},
        {"noise", "noise=40", -3, 1, -1},
        // A stray 0xA5 directly before the header hides the frame.
        {"stray_a5", "stray-before=A5", -3, 1, -1},
        // Pieces far enough apart that polling ends after the first.
        {"split_gap", "split=4/300", -3, 1, -1},
        {"wrong_code", "code=37", -4, 1, 0x37},
        {"stale_before", "stale-before=11", -4, 1, 0x11},
        {"stray_around", "stray-before stray-after", 0, 0, 0x35},
        {"stale_after", "stale-after=11", 0, 0, 0x35},
        {"split_no_gap", "split=3/0", 0, 0, 0x35},
        {"refused", "status=00", 0, 2, 0x35},
        {"short", "short=1", 0, 3, 0x35},
    };
}

// Runs every row: reset the reader, set the fault, open the link, one
// UHFGetTemperature, close, and wait until the reader has nothing left to
// send, so no row sees another's bytes.
//   control(line) -> answer line of the control channel
//   open() -> true when the link is open; close() closes it
inline void runFaultPaths(Transport transport, const std::function<std::string(const std::string&)>& control,
                          const std::function<bool()>& open, const std::function<void()>& close) {
    for (const FaultPath& path : faultPaths()) {
        SCOPED_TRACE(path.name);
        ASSERT_EQ(control("reset"), "ok");
        std::string fault = path.fault;
        if (fault == "late") fault = lateFault(transport);
        if (!fault.empty()) {
            ASSERT_EQ(control("fault cmd=34 " + fault).compare(0, 3, "ok "), 0);
        }
        ASSERT_TRUE(open());
        int32_t temperature = -7;
        const int32_t returned = UHFGetTemperature(&temperature);
        TavoroCallDetail detail{};
        TavoroGetLastCallDetail(&detail);
        close();

        EXPECT_EQ(detail.command, 0x34);
        EXPECT_EQ(detail.result, path.result);
        EXPECT_EQ(detail.refusal, path.refusal);
        EXPECT_EQ(detail.replyCode, path.replyCode);
        EXPECT_EQ(returned, path.refusal == 0 ? 0 : -1);
        EXPECT_EQ(temperature, path.refusal == 0 ? 26 : -7) << "written on success only";
        if (path.refusal == 2) {
            EXPECT_EQ(detail.status, 0);
        }

        // Late and split replies keep coming after the call; let them go out.
        std::string stats;
        for (int i = 0; i < 500 && (stats = control("stats")).find(" queued=0") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(stats.find(" queued=0"), std::string::npos) << stats;
    }
}

// Over TCP a closed connection shows on the next exchanges: the one that
// meets the close gets nothing (-2); the next request still goes out (the
// host's side is open until it learns otherwise) and draws the reader's
// reset, again nothing (-2); after that no request can be written (-1).
inline void runClosedConnection(const std::function<std::string(const std::string&)>& control,
                                const std::function<bool()>& open, const std::function<void()>& close) {
    ASSERT_EQ(control("reset"), "ok");
    ASSERT_EQ(control("fault cmd=34 next=1 close").compare(0, 3, "ok "), 0);
    ASSERT_TRUE(open());
    int32_t temperature = -7;
    TavoroCallDetail detail{};
    for (int32_t expected : {-2, -2, -1}) {
        EXPECT_EQ(UHFGetTemperature(&temperature), -1);
        TavoroGetLastCallDetail(&detail);
        EXPECT_EQ(detail.result, expected);
    }
    close();
    EXPECT_EQ(temperature, -7);
    ASSERT_TRUE(open()) << "the reader takes the next connection";
    EXPECT_EQ(UHFGetTemperature(&temperature), 0);
    close();
    EXPECT_EQ(temperature, 26);
}

}  // namespace tavoro::test::fault_paths
