// The state a thread keeps for itself between requests (buffer stocks, recent name lookups, the
// Date and log-prefix texts of the current second, ...), in one object per thread: a worker's is
// made when its thread starts and destroyed when it ends, so the state's life is the worker's
// and a test can give a thread a context of its own, with a clock it moves.
//
// The design: a per-thread registry keyed by component. This header knows no component: each one
// defines the type of its own part beside its code and asks Current().Part<ItsType>() for it,
// which makes the part on first use on that thread. So the context sits below every layer (any
// layer may keep a part), and no layer includes another to reach its state. Parts are destroyed
// newest first with their context; a part's destructor may use parts made before it.
//
// Which context is current: the one a Scope installed on the calling thread (net::WorkerPool
// installs one on each worker thread), or else one that the thread makes on first use and that
// lives as long as the thread, so that code run on any other thread (a test's io_context, the
// main thread) works as on a worker.
//
// Threading: a context is used only by the thread it is current on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace velanx::platform::worker {

// The clocks a thread's state is kept by. The real ones by default; a test passes one it moves.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Steady() const { return std::chrono::steady_clock::now(); }
  virtual std::chrono::system_clock::time_point System() const { return std::chrono::system_clock::now(); }
};

// A clock that stands still until moved: both of its times advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point system = std::chrono::system_clock::now(),
                       std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now())
      : system_(system), steady_(steady) {}
  std::chrono::steady_clock::time_point Steady() const override { return steady_; }
  std::chrono::system_clock::time_point System() const override { return system_; }
  void Advance(std::chrono::nanoseconds d) {
    steady_ += d;
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  std::chrono::system_clock::time_point system_;
  std::chrono::steady_clock::time_point steady_;
};

namespace detail {
inline std::atomic<size_t> next_part_index{0};

// Each part type's slot in every context, handed out on the type's first use in the process.
template <class T>
size_t PartIndex() {
  static const size_t index = next_part_index.fetch_add(1, std::memory_order_relaxed);
  return index;
}
}  // namespace detail

class Context {
 public:
  // clock: nullptr for the real clocks; it must outlive the context.
  explicit Context(const Clock* clock = nullptr) : clock_(clock != nullptr ? clock : &realClock()) {}
  ~Context() {
    // Newest first: a part may hold on to parts made before it.
    for (size_t i = order_.size(); i-- > 0;) {
      Slot& slot = slots_[order_[i]];
      slot.destroy(slot.object);
      slot.object = nullptr;
    }
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Clock& Time() const { return *clock_; }

  // This context's part of type T, made on first use: T(Context&) when T has such a
  // constructor, else T().
  template <class T>
  T& Part() {
    const size_t i = detail::PartIndex<T>();
    if (i < slots_.size() && slots_[i].object != nullptr) [[likely]] {
      return *static_cast<T*>(slots_[i].object);
    }
    return make<T>(i);
  }

 private:
  struct Slot {
    void* object = nullptr;
    void (*destroy)(void*) = nullptr;
  };

  static const Clock& realClock() {
    static const Clock clock;
    return clock;
  }

  template <class T>
  T& make(size_t i) {
    T* part;
    if constexpr (std::is_constructible_v<T, Context&>) {
      part = new T(*this);
    } else {
      part = new T();
    }
    // Made after the constructor ran: a part that asked for other parts is destroyed before them.
    if (slots_.size() <= i) slots_.resize(i + 1);
    slots_[i] = Slot{part, [](void* p) { delete static_cast<T*>(p); }};
    order_.push_back(i);
    return *part;
  }

  const Clock* clock_;
  std::vector<Slot> slots_;    // by part index
  std::vector<size_t> order_;  // the indexes of the parts made, oldest first
};

namespace detail {
inline thread_local Context* current = nullptr;

// The context of a thread that has none installed, made on first use; it lives as long as the
// thread.
inline Context& ThreadContext() {
  struct Owned {
    Context context;
    ~Owned() {
      if (current == &context) current = nullptr;
    }
  };
  thread_local Owned owned;
  current = &owned.context;
  return owned.context;
}
}  // namespace detail

// The calling thread's context: the one installed by a Scope, or else the thread's own.
inline Context& Current() {
  if (detail::current != nullptr) [[likely]]
    return *detail::current;
  return detail::ThreadContext();
}

// Makes a context the calling thread's current one while it lives; the one before comes back
// after it. Made and destroyed on the same thread.
class Scope {
 public:
  explicit Scope(Context& context) : previous_(detail::current) { detail::current = &context; }
  ~Scope() { detail::current = previous_; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Context* previous_;
};

}  // namespace velanx::platform::worker
