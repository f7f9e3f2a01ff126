#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Runs tasks one after the other, in the order they were posted, on a thread
// of its own. Threading: Post from any thread; the destructor runs what is
// still queued, then joins the thread.
class SerialWorker
{
public:
    SerialWorker();
    ~SerialWorker();

    void Post(std::function<void()> task);

private:
    SerialWorker(const SerialWorker &) = delete;
    SerialWorker &operator=(const SerialWorker &) = delete;

    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool finishing_ = false;
    std::thread thread_;
};
