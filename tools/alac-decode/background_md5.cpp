// The hashing thread and the bounded hand-over of byte chunks to it.
#include "background_md5.h"

#include <system_error>
#include <utility>

namespace tool {

namespace {

// Bytes gathered before a hand-over, and chunks in flight at most: the decoder waits rather
// than let memory grow when the hashing falls behind.
constexpr size_t kChunkBytes = size_t{1} << 18;
constexpr size_t kMaxQueued = 8;

}  // namespace

BackgroundMd5::~BackgroundMd5() {
  stop();
}

void BackgroundMd5::update(const void* data, size_t size) {
  if (!threaded_) {
    md5_.update(data, size);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  filling_.insert(filling_.end(), p, p + size);
  if (filling_.size() >= kChunkBytes) hand_over();
}

void BackgroundMd5::hand_over() {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&BackgroundMd5::run, this);
    } catch (const std::system_error&) {
      threaded_ = false;
      md5_.update(filling_.data(), filling_.size());
      filling_.clear();
      return;
    }
  }
  std::vector<uint8_t> next;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(filling_));
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  changed_.notify_all();
  next.clear();
  filling_ = std::move(next);
}

void BackgroundMd5::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::vector<uint8_t> chunk = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    changed_.notify_all();
    md5_.update(chunk.data(), chunk.size());
    lock.lock();
    spare_.push_back(std::move(chunk));
  }
}

void BackgroundMd5::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  closing_ = false;
}

std::string BackgroundMd5::finish_hex() {
  stop();  // the thread hashes every queued chunk before it ends
  md5_.update(filling_.data(), filling_.size());
  filling_.clear();
  return md5_.finish_hex();
}

}  // namespace tool
