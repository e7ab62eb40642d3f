// The open takeoff shared between threads: one Document behind one mutex.
//
// The desktop program's tab, a running agent turn and the tool port all hold the same
// SharedDocument. A thread takes the lock once per read or edit and never while rendering,
// encoding or waiting on the network. Taking the lock again on the thread that holds it is a
// programming error: debug builds abort at once instead of deadlocking.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/doc.hpp"

namespace plenk {

class SharedDocument {
 public:
  // Access to the document while the lock is held; releases it when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->release();
    }
    Document& operator*() const { return owner_->doc_; }
    Document* operator->() const { return &owner_->doc_; }

   private:
    friend class SharedDocument;
    explicit Guard(SharedDocument* owner) : owner_(owner) {}
    SharedDocument* owner_;
  };

  explicit SharedDocument(Document doc) : doc_(std::move(doc)) {}
  SharedDocument(const SharedDocument&) = delete;
  SharedDocument& operator=(const SharedDocument&) = delete;

  // Waits for the lock and returns the guard that holds it.
  [[nodiscard]] Guard lock() {
    check_not_owner();
    mutex_.lock();
    mark_owner();
    return Guard(this);
  }

  // The lock when it is free now, else nothing.
  [[nodiscard]] std::optional<Guard> try_lock() {
    check_not_owner();
    if (!mutex_.try_lock()) return std::nullopt;
    mark_owner();
    return Guard(this);
  }

  // The document itself, taken back by its last holder (nothing else shares it any more).
  [[nodiscard]] Document take() && { return std::move(doc_); }

  // True when the calling thread holds the lock (debug builds only; always false otherwise).
  [[nodiscard]] bool held_by_this_thread() const {
#ifndef NDEBUG
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
#else
    return false;
#endif
  }

 private:
  void check_not_owner() const {
#ifndef NDEBUG
    if (held_by_this_thread()) {
      std::fputs("plenk: the document lock was taken twice by one thread\n", stderr);
      std::abort();
    }
#endif
  }
  void mark_owner() {
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void release() {
#ifndef NDEBUG
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
    mutex_.unlock();
  }

  std::mutex mutex_;
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
#endif
  Document doc_;
};

using SharedDoc = std::shared_ptr<SharedDocument>;

}  // namespace plenk
