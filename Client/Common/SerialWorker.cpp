/*
 * Runs posted tasks in order on one private thread: Post queues under the mutex and wakes the
 * thread, and Run pops each task and calls it outside the lock.
 */
#include "SerialWorker.h"

#include <utility>

SerialWorker::SerialWorker()
    : thread_(&SerialWorker::Run, this)
{
}

SerialWorker::~SerialWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialWorker::Post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialWorker::Run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return finishing_ || !tasks_.empty(); });
            // Woken with an empty queue only when finishing, so queued tasks all run before the
            // thread exits.
            if (tasks_.empty())
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}
