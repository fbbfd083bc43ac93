// Linear-prediction analysis and the encoder side of the adaptive predictor.
#include "lpc_enc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

namespace encoder {
namespace {

constexpr int32_t kCoefMax = 32767;  // coefficients are signed 16-bit
constexpr int32_t kCoefMin = -32768;
// Keeps the recursion away from a singular matrix on perfectly predictable input.
constexpr double kWhiteNoiseFloor = 1e-9;
constexpr size_t kMaxFixedLags = 16;  // widest lag set with a fixed-size loop
// Zeros in front of the windowed block: one fewer than the most lags an analysis takes.
constexpr size_t kLagPadding = kMaxPredictorOrder;

inline int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

inline int32_t sign_of(int32_t v) {
  return (v > 0) - (v < 0);
}

inline int32_t wrap_coef(int32_t c) {  // 16-bit wrap of a coefficient step
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(c)));
}

// One filter of order N (kOrder, or `order` when kOrder is 0), exactly as the decoder runs it.
template <int32_t kOrder>
void predict_order(const int32_t* x, int32_t* e, int32_t count, int16_t* coefs, int32_t order,
                   uint32_t coded_bits, uint32_t quant_shift) {
  const int32_t n_order = kOrder > 0 ? kOrder : order;
  e[0] = x[0];
  for (int32_t j = 1; j <= n_order && j < count; ++j) {
    e[j] = wrap_to(wrap_sub(x[j], x[j - 1]), coded_bits);
  }
  if (count <= n_order + 1) return;

  int32_t c[kMaxPredictorOrder];
  for (int32_t k = 0; k < n_order; ++k) c[k] = coefs[k];
  const uint32_t bias = quant_shift == 0 ? 0u : 1u << (quant_shift - 1);
  for (int32_t j = n_order + 1; j < count; ++j) {
    const int32_t top = x[j - n_order - 1];
    const int32_t* past = x + j - 1;  // past[-k] is the sample k + 1 places back
    int32_t d[kMaxPredictorOrder];    // top - past[-k], the adaptation's operand
    uint32_t sum = 0;
#pragma GCC unroll 32
    for (int32_t k = 0; k < n_order; ++k) {
      d[k] = wrap_sub(top, past[-k]);
      // The decoder sums c x (past - top), which is -(c x d) modulo 2^32.
      sum -= static_cast<uint32_t>(c[k]) * static_cast<uint32_t>(d[k]);
    }
    const int32_t pred = static_cast<int32_t>(sum + bias) >> quant_shift;
    int32_t r = wrap_to(wrap_sub(wrap_sub(x[j], top), pred), coded_bits);
    e[j] = r;
    // Sign-sign adaptation from the oldest coefficient to the newest, stopping once the
    // weighted steps have used up the residual.
    if (r > 0) {
#pragma GCC unroll 32
      for (int32_t k = n_order - 1; k >= 0; --k) {
        const int32_t s = sign_of(d[k]);
        c[k] = wrap_coef(c[k] - s);
        const int32_t step =
            static_cast<int32_t>(static_cast<uint32_t>(s) * static_cast<uint32_t>(d[k])) >>
            quant_shift;
        r = static_cast<int32_t>(static_cast<uint32_t>(r) -
                                 static_cast<uint32_t>(n_order - k) * static_cast<uint32_t>(step));
        if (r <= 0) break;
      }
    } else if (r < 0) {
#pragma GCC unroll 32
      for (int32_t k = n_order - 1; k >= 0; --k) {
        const int32_t s = sign_of(d[k]);
        c[k] = wrap_coef(c[k] + s);
        const int32_t step =
            static_cast<int32_t>(static_cast<uint32_t>(-s) * static_cast<uint32_t>(d[k])) >>
            quant_shift;
        r = static_cast<int32_t>(static_cast<uint32_t>(r) -
                                 static_cast<uint32_t>(n_order - k) * static_cast<uint32_t>(step));
        if (r >= 0) break;
      }
    }
  }
  for (int32_t k = 0; k < n_order; ++k) coefs[k] = static_cast<int16_t>(c[k]);
}

// r[0..kLags) += the autocorrelation of w[0..n) at lags 0..kLags - 1; w[-kLags + 1..-1] must be 0.
// Each lag sums in sample order, so the figures do not depend on kLags.
template <size_t kLags>
void autocorrelate(const double* w, size_t n, double* r) {
  double acc[kLags] = {};
  for (size_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const double* back = w + i;
#pragma GCC unroll 16
    for (size_t l = 0; l < kLags; ++l) acc[l] += wi * back[-static_cast<ptrdiff_t>(l)];
  }
  for (size_t l = 0; l < kLags; ++l) r[l] += acc[l];
}

using PredictFn = void (*)(const int32_t*, int32_t*, int32_t, int16_t*, int32_t, uint32_t,
                           uint32_t);

template <int32_t... kOrders>
constexpr std::array<PredictFn, sizeof...(kOrders)> make_predictors(
    std::integer_sequence<int32_t, kOrders...>) {
  return {{&predict_order<kOrders>...}};
}

// Entry N is the filter of order N, unrolled by the compiler; entry 0 is unused.
constexpr auto kPredictors =
    make_predictors(std::make_integer_sequence<int32_t, kMaxPredictorOrder + 1>{});

}  // namespace

int32_t LpcAnalysis::analyse(const int32_t* samples, int32_t count, int32_t max_order) {
  if (max_order > kMaxPredictorOrder) max_order = kMaxPredictorOrder;
  if (max_order > count - 1) max_order = count - 1;
  if (max_order <= 0) return 0;

  const size_t n = static_cast<size_t>(count);
  if (window_.size() != n) {
    // Welch window: a parabola that is 0 just outside both ends.
    window_.resize(n);
    const double half = (static_cast<double>(count) + 1.0) / 2.0;
    const double mid = (static_cast<double>(count) - 1.0) / 2.0;
    for (size_t i = 0; i < n; ++i) {
      const double u = (static_cast<double>(i) - mid) / half;
      window_[i] = 1.0 - u * u;
    }
  }
  // Zeros in front of the block let every lag run over the whole block.
  windowed_.assign(kLagPadding + n, 0.0);
  double* w = windowed_.data() + kLagPadding;
  for (size_t i = 0; i < n; ++i) w[i] = static_cast<double>(samples[i]) * window_[i];

  double r[kMaxPredictorOrder + 1] = {};
  const size_t lags = static_cast<size_t>(max_order) + 1;
  if (lags <= 5) {
    autocorrelate<5>(w, n, r);
  } else if (lags <= 8) {
    autocorrelate<8>(w, n, r);
  } else if (lags <= 13) {
    autocorrelate<13>(w, n, r);
  } else if (lags <= kMaxFixedLags) {
    autocorrelate<kMaxFixedLags>(w, n, r);
  } else {
    for (size_t i = 0; i < n; ++i) {
      for (size_t l = 0; l < lags; ++l) r[l] += w[i] * w[static_cast<ptrdiff_t>(i - l)];
    }
  }
  if (!(r[0] > 0.0)) return 0;
  r[0] *= 1.0 + kWhiteNoiseFloor;

  double a[kMaxPredictorOrder] = {};
  double err = r[0];
  error_[0] = err;
  int32_t reached = 0;
  for (int32_t i = 0; i < max_order; ++i) {
    double acc = r[i + 1];
    for (int32_t j = 0; j < i; ++j) acc -= a[j] * r[i - j];
    const double refl = acc / err;
    double next[kMaxPredictorOrder];
    for (int32_t j = 0; j < i; ++j) next[j] = a[j] - refl * a[i - 1 - j];
    next[i] = refl;
    for (int32_t j = 0; j <= i; ++j) {
      a[j] = next[j];
      lpc_[i][j] = next[j];
    }
    reached = i + 1;
    err *= 1.0 - refl * refl;
    error_[i + 1] = err;
    if (!(err > 0.0)) break;
  }
  return reached;
}

double LpcAnalysis::largest_coefficient(int32_t order) const {
  double largest = 0.0;
  for (int32_t k = 0; k < order; ++k) largest = std::max(largest, std::fabs(lpc_[order - 1][k]));
  return largest;
}

void LpcAnalysis::quantise(int32_t order, uint32_t quant_shift, int16_t* coefs) const {
  const double scale = std::ldexp(1.0, static_cast<int>(quant_shift));
  for (int32_t k = 0; k < order; ++k) {
    double v = std::nearbyint(lpc_[order - 1][k] * scale);
    if (v > kCoefMax) v = kCoefMax;
    if (v < kCoefMin) v = kCoefMin;
    coefs[k] = static_cast<int16_t>(v);
  }
}

void predict_residuals(const int32_t* samples, int32_t* residuals, int32_t count, int16_t* coefs,
                       int32_t coef_count, uint32_t coded_bits, uint32_t quant_shift) {
  if (count <= 0) return;
  if (coef_count == 0) {
    for (int32_t j = 0; j < count; ++j) residuals[j] = samples[j];
    return;
  }
  if (coef_count == kRunningSumOrder) {
    first_order_residuals(samples, residuals, count, coded_bits);
    return;
  }
  kPredictors[static_cast<size_t>(coef_count)](samples, residuals, count, coefs, coef_count,
                                               coded_bits, quant_shift);
}

void first_order_residuals(const int32_t* in, int32_t* out, int32_t count, uint32_t coded_bits) {
  if (count <= 0) return;
  int32_t prev = in[0];
  out[0] = prev;
  for (int32_t j = 1; j < count; ++j) {
    const int32_t cur = in[j];
    out[j] = wrap_to(wrap_sub(cur, prev), coded_bits);
    prev = cur;
  }
}

}  // namespace encoder
