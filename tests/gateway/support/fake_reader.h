// A strict fake of the reader side of the gateway: it keeps the reader's
// settings and tag memory, records every call in order, and records a
// violation for every call the gateway must not make (a command while
// inventory runs, inventory started twice, anything while closed). The
// test plays the reader: it emits reports, loses the link, fails opens and
// makes the reader silent.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reader_link.h"

namespace tavoro::gateway::test {

class FakeReader {
public:
    // Calls in order: "open", "close", "start", "stop", "info", "power",
    // "setPower 27", "region", "setRegion 1", "hopping", "setHopping 3",
    // "workTime 1", "setWorkTime 1 200", "mode 0", "setMode 0 1", "read", "write",
    // "lock 0C0200" (the lock code), "kill".
    std::vector<std::string> calls() const;
    size_t count(const std::string& call) const;
    std::vector<std::string> violations() const;
    // Waits until `call` has been made `times` times in all.
    bool waitForCall(const std::string& call, size_t times, int timeoutMs) const;

    // Reports as the reader would send them, during inventory (dropped otherwise;
    // returns how many were delivered).
    size_t emit(int count, int antenna = 1);
    // The link breaks: the loss callback fires, calls fail.
    void loseLink(const std::string& reason = "the reader closed the connection");
    void failOpens(int count, const std::string& reason = "Connection refused");
    // Commands (and the inventory stop) get no answer.
    void setSilent(bool silent);
    bool inventoryRunning() const;

    int power() const;
    std::map<int, int> workTimes() const;
    Bytes userMemory() const;
    MemoryRequest lastMemoryRequest() const;

    std::unique_ptr<ReaderLink> link();

private:
    friend class FakeLink;
    void record(const std::string& call);
    void violation(const std::string& what);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_violations;
    bool m_open = false;
    bool m_lost = false;
    bool m_silent = false;
    int m_failOpens = 0;
    std::string m_openFailure;
    ReaderLink::ReportHandler m_onReport;
    ReaderLink::LossHandler m_onLost;
    bool m_inventoryRunning = false;
    uint32_t m_nextEpc = 1;

    int m_power = 30;
    int m_region = 1;
    std::vector<uint32_t> m_hopping{920125, 920625};
    std::map<int, int> m_workTimes;
    std::map<int, int> m_modes;
    Bytes m_user = Bytes(64, 0);
    MemoryRequest m_lastMemory;
};

}  // namespace tavoro::gateway::test
