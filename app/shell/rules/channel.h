// An unbounded first-in first-out queue with many senders and one receiver.
//
// A send never waits and fails only when the receiver is gone; a receive waits
// for the next item and fails only when every sender is gone and nothing is
// left. Senders are copied freely (each copy counts as one sender); the
// receiver moves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::shell {

namespace detail {
template <typename T>
struct ChannelCore {  // Safe from any thread.
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> items;         // guarded by mu
  std::size_t senders = 0;     // guarded by mu
  bool receiver_alive = true;  // guarded by mu
};
}  // namespace detail

template <typename T>
class Sender final {  // One thread at a time per copy; copies are independent.
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { add(); }
  Sender(const Sender& other) : core_(other.core_) { add(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `item`; false when the receiver is gone (the item is dropped).
  bool send(T item) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mu);
      if (!core_->receiver_alive) return false;
      core_->items.push_back(std::move(item));
    }
    core_->ready.notify_one();
    return true;
  }

 private:
  void add() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver final {  // One thread at a time.
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    core_->receiver_alive = false;
    core_->items.clear();
  }

  // The next item; none once every sender is gone and the queue is empty.
  std::optional<T> receive() {
    std::unique_lock lock(core_->mu);
    core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    return item;
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace qv::shell
