// The client's half of write completions, for tests and benchmarks that stand in for the RDP
// plug-in's channel: a thread of its own reports each DATA packet as written through the
// control pipe, one IO_CONTROL_WRITE_COMPLETE command per packet and in the order given, as
// a client's channel reports them on its own thread. Header only: it needs the plug-in's
// engine (vqrdpbr.h), which only its users link.
#pragma once

#include <stdint.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "alloc.h"
#include "vqrdpbr.h"

namespace vqtest {

// The write-complete command of one DATA packet of size payload bytes, sent from the
// calling thread: 0 or an errno value.
inline int send_write_complete(uint32_t app, uint32_t conn, uint32_t size)
{
    // The control pipe carries the fields in native byte order: both ends are this process.
    uint8_t command[IO_CONTROL_WRITE_COMPLETE_SIZE];
    command[0] = IO_CONTROL_WRITE_COMPLETE;
    memcpy(command + 1, &app, 4);
    memcpy(command + 5, &conn, 4);
    memcpy(command + 9, &size, 4);
    return notify_thread(control_pipe[1], command, sizeof command);
}

class WriteCompleter {
  public:
    // on_failure, unless null, gets the errno value of a command that could not be sent.
    explicit WriteCompleter(void (*on_failure)(int error) = nullptr)
        : on_failure_(on_failure), thread_([this] { run(); })
    {
    }
    // Completions still queued are dropped (their packets freed): the I/O thread that would
    // read them is normally gone by then.
    ~WriteCompleter()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
        for (const Item &it : queue_)
            vq_free(it.packet);
    }
    WriteCompleter(const WriteCompleter &) = delete;
    WriteCompleter &operator=(const WriteCompleter &) = delete;

    // Queues the completion of a DATA packet of app:conn with size payload bytes. packet,
    // unless null, is the writer's block: it is freed just before its completion is sent,
    // as a client frees a buffer once written. Any thread.
    void push(void *packet, uint32_t app, uint32_t conn, uint32_t size)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({packet, app, conn, size});
        if (waiting_)
            changed_.notify_one();
    }

    std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

  private:
    struct Item {
        void *packet;
        uint32_t app, conn, size;
    };

    void run()
    {
        std::deque<Item> batch;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stop_)
                return;
            if (queue_.empty()) {
                waiting_ = true;
                changed_.wait(lock);
                waiting_ = false;
                continue;
            }
            batch.swap(queue_);
            lock.unlock();
            for (const Item &it : batch) {
                vq_free(it.packet);
                int r = send_write_complete(it.app, it.conn, it.size);
                if (r != 0 && on_failure_)
                    on_failure_(r);
            }
            batch.clear();
            lock.lock();
        }
    }

    void (*on_failure_)(int error);
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    bool waiting_ = false;
    bool stop_ = false;
    std::thread thread_; // last: starts once the rest is set up
};

} // namespace vqtest
