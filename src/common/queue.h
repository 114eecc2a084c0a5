// A bounded blocking queue with many senders and one receiver.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace common {

// Thread safety: every member may be called from any thread.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while the queue is full. Returns false, leaving `item` with the
  // caller, when the receiving side has been closed.
  [[nodiscard]] bool send(T& item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return receiver_closed_ || items_.size() < capacity_; });
    if (receiver_closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Blocks while the queue is empty. Returns nullopt once the sending side
  // has been closed and every item has been taken.
  [[nodiscard]] std::optional<T> receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return senders_closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // The senders are done: a receive on an empty queue reports the end.
  void close_sending() {
    std::lock_guard lock(mu_);
    senders_closed_ = true;
    not_empty_.notify_all();
  }

  // The receiver is gone: waiting and later sends fail at once; items still
  // queued are dropped.
  void close_receiving() {
    std::lock_guard lock(mu_);
    receiver_closed_ = true;
    items_.clear();
    not_full_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace common
