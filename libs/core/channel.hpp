// An unbounded multi-producer, single-consumer channel between threads.
//
// Sending never blocks and fails only when the receiver is gone, handing the value back. The
// receiver sees the channel as disconnected once every sender is gone and the queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace plenk {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the value; returns it back when nobody receives any more (or this sender is empty).
  std::optional<T> send(T value) const {
    if (!state_) return std::optional<T>(std::move(value));
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::optional<T>(std::move(value));
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return std::nullopt;
  }

  [[nodiscard]] bool connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  enum class Status { Value, Empty, Disconnected };

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value without waiting; `status` tells an empty queue from a finished channel.
  std::optional<T> try_recv(Status* status = nullptr) {
    if (!state_) return set(status, Status::Disconnected), std::nullopt;
    std::lock_guard lock(state_->mutex);
    return pop_locked(status);
  }

  // Waits for the next value; none once the channel is disconnected and drained.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked(nullptr);
  }

  // Waits at most `timeout` for the next value.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, Status* status = nullptr) {
    if (!state_) return set(status, Status::Disconnected), std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout,
                           [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked(status);
  }

  // Every value queued now, oldest first.
  std::deque<T> drain() {
    std::deque<T> out;
    if (!state_) return out;
    std::lock_guard lock(state_->mutex);
    out.swap(state_->queue);
    return out;
  }

  [[nodiscard]] bool disconnected() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

  // Stops receiving: later sends hand their values back and queued values are dropped.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

 private:
  static void set(Status* status, Status value) {
    if (status) *status = value;
  }
  std::optional<T> pop_locked(Status* status) {
    if (state_->queue.empty()) {
      set(status, state_->senders == 0 ? Status::Disconnected : Status::Empty);
      return std::nullopt;
    }
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    set(status, Status::Value);
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel: its sending end (copyable, one per producer) and its receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  Sender<T> tx(state);
  return {std::move(tx), Receiver<T>(std::move(state))};
}

}  // namespace plenk
