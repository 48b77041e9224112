/*
 * Pushed lines collect in one string under m_mutex, and the thread that open starts swaps out the
 * whole batch and writes it with the mutex released, so push does not wait for the disk. m_wake
 * signals new text or the stop request, m_written a finished batch. The destructor joins before it
 * closes the file, so pending lines are still written.
 */
#include "simulator/trace_writer.h"

namespace tavoro::sim {

TraceWriter::~TraceWriter() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
    std::fclose(m_file);
}

bool TraceWriter::open(const std::string& path) {
    if (m_thread.joinable()) return false;
    m_file = std::fopen(path.c_str(), "w");
    if (!m_file) return false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void TraceWriter::push(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending += line;
    }
    m_wake.notify_one();
}

void TraceWriter::drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_written.wait(lock, [this] { return !m_thread.joinable() || (m_pending.empty() && !m_writing); });
}

void TraceWriter::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
        if (m_pending.empty()) return;  // stopping, and everything written
        std::string lines;
        lines.swap(m_pending);
        // Set before the unlock, or drain would take the emptied string for finished work.
        m_writing = true;
        lock.unlock();
        std::fwrite(lines.data(), 1, lines.size(), m_file);
        std::fflush(m_file);
        lock.lock();
        m_writing = false;
        m_written.notify_all();
    }
}

}  // namespace tavoro::sim
