#pragma once
// The one stream's hand-off of converted pictures from the reading thread (the run's) to the
// video encoder's (tw-video): a short queue under its own lock, taken alone.
#include "engine/common/ffmpeg_owners.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace tw::engine {

// Converted pictures waiting for the video encoder. A few frames are enough to keep both
// threads busy; more would only hold memory.
class FrameQueue
{
  public:
    explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}

    // Waits for room; a frame pushed after abort() is dropped.
    void push(Frame frame)
    {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return frames_.size() < capacity_ || aborted_; });
        if (aborted_)
            return;
        frames_.push_back(std::move(frame));
        notEmpty_.notify_one();
    }
    // The next frame; an empty one once the queue is closed and drained, or aborted.
    Frame pop()
    {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return !frames_.empty() || closed_ || aborted_; });
        if (aborted_ || frames_.empty())
            return nullptr;
        Frame frame = std::move(frames_.front());
        frames_.pop_front();
        notFull_.notify_one();
        return frame;
    }
    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
    }
    void abort()
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        frames_.clear();
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable notFull_, notEmpty_;
    std::deque<Frame> frames_;
    std::size_t capacity_;
    bool closed_ = false, aborted_ = false;
};

} // namespace tw::engine
