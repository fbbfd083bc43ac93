// Stand-in for Google Benchmark where the library is not installed for the target (the 32-bit
// build: Debian ships it for the host architecture only). It offers exactly the part of the
// library's interface that the cases in bench/ use, runs every case for about half a second of
// wall time and prints one line per case: nanoseconds per iteration, items per second and the
// case's counters. Not a general replacement: no repetitions, no statistics, no filters.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchmark {

// Static initialisers written by BENCHMARK and BENCHMARK_CAPTURE append cases to one shared list,
// and the main function from BENCHMARK_MAIN walks that list through Runner. For each argument set
// Runner calls the case with a fresh State, raising the iteration count until the timed loop has
// lasted long enough or the case reports an error. The range-for over the State is the stopwatch:
// begin() starts the clock and the comparison that ends the loop stops it, so set-up before the
// loop and checks after it are not timed.
enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond };

class Counter {
 public:
  enum Flags { kDefaults = 0, kIsRate = 1 };
  Counter(double v = 0.0, Flags f = kDefaults) : value(v), flags(f) {}
  double value;
  Flags flags;
};

template <typename T>
inline void DoNotOptimize(T const& value) {
  // The empty asm claims to read the value and to touch memory, so the compiler has to produce the
  // value and cannot drop earlier stores as unused.
  asm volatile("" : : "r,m"(value) : "memory");
}
inline void ClobberMemory() {
  asm volatile("" : : : "memory");
}

class State {
 public:
  State(int64_t max_iterations, std::vector<int64_t> args)
      : max_iterations_(max_iterations), args_(std::move(args)) {}

  struct Iterator {
    State* state;
    int64_t left;
    // The argument is ignored: the countdown in left decides, and a skipped state ends the loop
    // early. The stop time is taken here, on the failing comparison.
    bool operator!=(const Iterator&) const {
      if (left > 0 && !state->skipped_) return true;
      state->stop_ = std::chrono::steady_clock::now();
      return false;
    }
    void operator++() { --left; }
    // A type with a destructor of its own, so that `for (auto _ : state)` draws no warning.
    struct Value {
      ~Value() {}
    };
    Value operator*() const { return Value{}; }
  };
  Iterator begin() {
    start_ = std::chrono::steady_clock::now();
    return Iterator{this, max_iterations_};
  }
  Iterator end() { return Iterator{this, 0}; }

  int64_t range(size_t i) const { return i < args_.size() ? args_[i] : 0; }
  int64_t iterations() const { return max_iterations_; }
  void SetItemsProcessed(int64_t items) { items_ = items; }
  // Does not leave the case function, which runs on until it returns. Runner looks at the flag
  // only afterwards, so a call after the timed loop still turns the result into an error.
  void SkipWithError(const char* message) {
    skipped_ = true;
    error_ = message;
  }
  // Meaningful once the loop has run to its end, because stop_ is set there; a case that never
  // enters the loop reads 0.
  double seconds() const { return std::chrono::duration<double>(stop_ - start_).count(); }

  std::map<std::string, Counter> counters;

 private:
  friend struct Runner;
  int64_t max_iterations_;
  std::vector<int64_t> args_;
  int64_t items_ = 0;
  bool skipped_ = false;
  std::string error_;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point stop_{};
};

namespace internal {

struct Case {
  std::string name;
  std::function<void(State&)> fn;
  std::vector<std::vector<int64_t>> arg_sets;
};

// A function-local static is built on first use, so registrations running during static
// initialisation find the list ready whatever their order.
inline std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

class Registration {
 public:
  // Holds an index, not a pointer, because a later push_back may move the cases.
  explicit Registration(size_t index) : index_(index) {}
  Registration* Arg(int64_t a) {
    cases()[index_].arg_sets.push_back({a});
    return this;
  }
  Registration* Args(std::vector<int64_t> args) {
    cases()[index_].arg_sets.push_back(std::move(args));
    return this;
  }
  Registration* ArgNames(const std::vector<std::string>&) { return this; }
  // Both ends are included: DenseRange(1, 30) adds 30 argument sets.
  Registration* DenseRange(int64_t first, int64_t last) {
    for (int64_t a = first; a <= last; ++a) Arg(a);
    return this;
  }
  Registration* Unit(TimeUnit) { return this; }
  Registration* UseRealTime() { return this; }

 private:
  size_t index_;
};

inline Registration* add(std::string name, std::function<void(State&)> fn) {
  cases().push_back(Case{std::move(name), std::move(fn), {}});
  return new Registration(cases().size() - 1);
}

}  // namespace internal

struct Runner {
  static constexpr double kMinSeconds = 0.5;

  static void run_one(const std::string& name, const std::function<void(State&)>& fn,
                      const std::vector<int64_t>& args) {
    int64_t n = 1;
    for (;;) {
      State state(n, args);
      fn(state);
      if (state.skipped_) {
        std::printf("%-48s ERROR: %s\n", name.c_str(), state.error_.c_str());
        return;
      }
      const double s = state.seconds();
      // The cap of 2^40 iterations ends the search for a case whose measured time never reaches
      // the minimum.
      if (s >= kMinSeconds || n >= (int64_t{1} << 40)) {
        std::printf("%-48s %12.0f ns %10lld iterations", name.c_str(), s * 1e9 / n,
                    static_cast<long long>(n));
        if (state.items_ != 0) std::printf(" items_per_second=%.4gM/s", state.items_ / s / 1e6);
        for (const auto& c : state.counters) {
          const double v = c.second.flags == Counter::kIsRate ? c.second.value / s : c.second.value;
          std::printf(" %s=%.4g", c.first.c_str(), v);
        }
        std::printf("\n");
        return;
      }
      // Aims at 0.6 s, a margin over the minimum, with growth held between 2 and 10. One iteration
      // in 0.001 s asks for 600, is cut to 10 and gives n = 11; 0.4 s asks for 1.5 and is raised
      // to 2.
      const double grow = s > 0 ? kMinSeconds * 1.2 / s : 10.0;
      n = static_cast<int64_t>(n * (grow > 10.0 ? 10.0 : grow < 2.0 ? 2.0 : grow)) + 1;
    }
  }

  static int run_all() {
    for (const internal::Case& c : internal::cases()) {
      if (c.arg_sets.empty()) {
        run_one(c.name, c.fn, {});
      }
      for (const std::vector<int64_t>& args : c.arg_sets) {
        // Only the first argument enters the printed name, so every set needs at least one value.
        run_one(c.name + "/" + std::to_string(args[0]), c.fn, args);
      }
    }
    return 0;
  }
};

}  // namespace benchmark

// The extra level lets __LINE__ expand before ## pastes it, which gives each registration its own
// variable name as long as there is one per line.
#define ALAC_BENCH_CONCAT2(a, b) a##b
#define ALAC_BENCH_CONCAT(a, b) ALAC_BENCH_CONCAT2(a, b)
#define BENCHMARK(fn)                                                               \
  static ::benchmark::internal::Registration* ALAC_BENCH_CONCAT(bench_, __LINE__) = \
      ::benchmark::internal::add(#fn, fn)
#define BENCHMARK_CAPTURE(fn, case_name, ...)                                       \
  static ::benchmark::internal::Registration* ALAC_BENCH_CONCAT(bench_, __LINE__) = \
      ::benchmark::internal::add(#fn "/" #case_name,                                \
                                 [](::benchmark::State& s) { fn(s, __VA_ARGS__); })
#define BENCHMARK_MAIN()                   \
  int main() {                             \
    return ::benchmark::Runner::run_all(); \
  }
