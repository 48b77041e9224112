// The library's frame trace as a host gets it: TavoroSetTrace, exchanges of
// each outcome, a tag write with secrets, a short continuous inventory, then
// the file read back. Run natively over libtavoro.so and under Wine over
// Tavoro.dll, against the virtual reader.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavoro.h"

namespace tavoro::test::trace_checks {

using Control = std::function<std::string(const std::string&)>;

inline std::vector<std::string> traceLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Index of the first line at or after `from` that matches `pattern` after
// the time stamp; lines.size() when none does.
inline size_t findLine(const std::vector<std::string>& lines, const std::string& pattern,
                       size_t from = 0) {
    const std::regex line(R"( *\d+\.\d{3} )" + pattern);
    for (size_t i = from; i < lines.size(); ++i)
        if (std::regex_match(lines[i], line)) return i;
    return lines.size();
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// What a program that never asked for a trace left in `path` after `tavoro
// info`, traced because TAVORO_TRACE named the file as the library loaded.
inline void expectEnvironmentTraceOfInfo(const std::string& path) {
    const std::vector<std::string> lines = traceLines(path);
    SCOPED_TRACE(joined(lines));
    EXPECT_EQ(findLine(lines, R"(library +trace started .*: Tavoro [0-9.]+, process \d+)"), 0u);
    EXPECT_LT(findLine(lines, R"(host>reader +UHFGetHardwareVersion \(0x00\) +A5 5A 00 08 00 08 0D 0A)"),
              lines.size());
    EXPECT_LT(findLine(lines, R"(library +UHFGetTemperature \(0x34\): Ok \(0\))"), lines.size());
}

// `connect` opens the link to the virtual reader that `control` drives.
inline void runTracedSession(const Control& control, const std::function<bool()>& connect,
                             const std::function<void()>& disconnect, const std::string& path,
                             const std::string& unwritablePath) {
    std::remove(path.c_str());
    EXPECT_EQ(TavoroSetTrace(unwritablePath.c_str()), -1);
    ASSERT_EQ(TavoroSetTrace(path.c_str()), 0);
    ASSERT_TRUE(connect());
    ASSERT_EQ(control("clear").compare(0, 2, "ok"), 0);

    int32_t temperature = 0;
    EXPECT_EQ(UHFGetTemperature(&temperature), 0);
    // A new kill password for the first tag: it must not reach the trace.
    const uint8_t openPassword[4] = {0, 0, 0, 0};
    const uint8_t killPassword[4] = {0x0B, 0xAD, 0xF0, 0x0D};
    EXPECT_EQ(UHFWriteData(openPassword, 1, 32, 0, nullptr, 0, 0, 2, killPassword), 0);
    control("fault cmd=34 next=1 silent");
    EXPECT_EQ(UHFGetTemperature(&temperature), -1);
    control("fault cmd=12 next=1 code=11");
    uint8_t power = 0;
    EXPECT_EQ(UHFGetPower(&power), -1);
    control("fault cmd=04 next=1 checksum");
    uint32_t deviceId = 0;
    EXPECT_EQ(UHFGetDeviceID(&deviceId), -1);
    EXPECT_EQ(UHFInventory(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(UHFStopGet(), 0);
    int32_t length = 0;
    uint8_t record[256];
    while (UHF_GetReceived_EX(&length, record) == 0) {
    }
    EXPECT_EQ(TavoroSetTrace(nullptr), 0);
    EXPECT_EQ(UHFGetTemperature(&temperature), 0);  // not traced
    disconnect();

    const std::vector<std::string> lines = traceLines(path);
    const std::string all = joined(lines);
    SCOPED_TRACE(all);
    const std::vector<std::string> expected = {
        R"(library +trace started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: Tavoro [0-9.]+, process \d+)",
        R"(host>reader +UHFGetTemperature \(0x34\) +A5 5A 00 08 34 3C 0D 0A)",
        R"(reader>host +UHFGetTemperature reply \(0x35\) +A5 5A 00 0B 35 01 0A 28 1D 0D 0A)",
        R"(library +UHFGetTemperature \(0x34\): Ok \(0\))",
        R"(host>reader +UHFWriteData \(0x86\) +A5 5A 00 1A 86 \*\* \*\* \*\* \*\* 01 00 20 00 00 00 00 00 00 02 \*\* \*\* \*\* \*\* \*\* 0D 0A)",
        R"(reader>host +UHFWriteData reply \(0x87\) +A5 5A 00 0A 87 01 00 8C 0D 0A)",
        R"(library +UHFWriteData \(0x86\): Ok \(0\))",
        R"(host>reader +UHFGetTemperature \(0x34\) +A5 5A 00 08 34 3C 0D 0A)",
        R"(library +UHFGetTemperature \(0x34\): NoReply \(-2\))",
        R"(host>reader +UHFGetPower \(0x12\) +A5 5A 00 08 12 1A 0D 0A)",
        R"(reader>host +UHFSetPower reply \(0x11\) +A5 5A .*)",
        R"(library +UHFGetPower \(0x12\): WrongReplyCode \(-4\))",
        R"(host>reader +UHFGetDeviceID \(0x04\) +A5 5A 00 08 04 0C 0D 0A)",
        R"(reader>host +stray \(12\) +A5 5A 00 0C 05 12 34 56 78 .. 0D 0A)",
        R"(library +UHFGetDeviceID \(0x04\): NoValidFrame \(-3\))",
        R"(host>reader +UHFStopGet \(0x8C\) +A5 5A 00 08 8C 84 0D 0A)",
        R"(host>reader +UHFInventory start \(0x82\) +A5 5A 00 0A 82 00 00 88 0D 0A)",
        R"(reader>host +tag report \(0x83\) +A5 5A .*)",
        R"(host>reader +UHFStopGet \(0x8C\) +A5 5A 00 08 8C 84 0D 0A)",
        R"(reader>host +stop reply \(0x8D\) +A5 5A .*)",
        R"(library +trace stopped)",
    };
    size_t at = 0;
    for (const std::string& pattern : expected) {
        const size_t found = findLine(lines, pattern, at);
        ASSERT_LT(found, lines.size()) << "no line, in this order: " << pattern;
        at = found + 1;
    }
    EXPECT_EQ(at, lines.size()) << "lines after the trace stopped";
    EXPECT_EQ(all.find("0B AD F0 0D"), std::string::npos) << "the new kill password is in the trace";
    double previous = 0;
    for (const std::string& line : lines) {
        const double seconds = std::stod(line);
        EXPECT_GE(seconds, previous) << line;
        previous = seconds;
    }
}

}  // namespace tavoro::test::trace_checks
