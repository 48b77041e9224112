// The virtual reader's trace file, written by a thread of its own. The
// service thread hands each line over and goes on answering: on a loaded
// machine a write to the file can stall for longer than a host waits for a
// reply (over TCP about 120 ms), and a real reader does not make its answer
// wait for a log.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace tavoro::sim {

class TraceWriter {
public:
    TraceWriter() = default;
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;
    ~TraceWriter();

    // Creates (empties) the file and starts the thread; false when the file
    // cannot be opened.
    bool open(const std::string& path);
    void push(const std::string& line);
    // Returns once every line pushed before the call is in the file.
    void drain();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_written;
    std::string m_pending;
    bool m_writing = false;
    bool m_stopping = false;
    FILE* m_file = nullptr;
    std::thread m_thread;
};

}  // namespace tavoro::sim
