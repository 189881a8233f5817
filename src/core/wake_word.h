#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tide {

// A 32-bit word one thread sleeps on until another changes it: a futex.
//
// Unlike a condition variable it needs no mutex, and the thread that
// changes the word may wake the sleeper after the word's owner has already
// returned and freed it: Wake() only hands the word's address to the
// kernel, which wakes whoever sleeps there (nobody, or at worst a later
// sleeper at a reused address, who finds its own word unchanged and
// sleeps again). So a hand-over costs the sleeper one wake-up, not a wake-up
// followed by a wait for the mutex its waker still holds.
class WakeWord {
 public:
  explicit WakeWord(uint32_t value = 0) : m_value(value) {}
  WakeWord(const WakeWord&) = delete;
  WakeWord& operator=(const WakeWord&) = delete;

  uint32_t Load() const { return m_value.load(std::memory_order_acquire); }
  void Store(uint32_t value) { m_value.store(value, std::memory_order_release); }
  bool CompareExchange(uint32_t expected, uint32_t desired) {
    return m_value.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
  }

  // Sleeps while the word holds `value`; returns at once when it does not,
  // and may return early (a signal, a stale Wake): callers look again.
  void WaitWhile(uint32_t value) const {
    syscall(SYS_futex, Address(), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
  }

  // The address to hand to WakeOne once the word has been changed. Taken
  // while the word is known to be alive.
  const void* Address() const { return &m_value; }

  // Wakes one sleeper on the word at `address`. Safe when the word is gone.
  static void WakeOne(const void* address) {
    syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

 private:
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain 32-bit word");
  std::atomic<uint32_t> m_value;
};

}  // namespace tide
