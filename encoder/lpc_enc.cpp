// Linear-prediction analysis and the encoder side of the adaptive predictor.
#include "lpc_enc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "alac_predictor.h"
#include "lpc_enc_forms.h"

namespace encoder {
namespace {

constexpr int32_t kCoefMax = 32767;  // coefficients are signed 16-bit
constexpr int32_t kCoefMin = -32768;
constexpr double kWhiteNoiseFloor = 1e-9;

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
    alac::adapt_coefficients<true>(c, d, n_order, r, quant_shift);
  }
  for (int32_t k = 0; k < n_order; ++k) coefs[k] = static_cast<int16_t>(c[k]);
}

// r[0..kLags) += the autocorrelation of w[0..n) at lags 0..kLags - 1; w[-kLags + 1..-1] must be 0.
// Each lag sums in sample order, so the figures do not depend on kLags.
template <size_t kLags>
void autocorrelate_scalar(const double* w, size_t n, double* r) {
  double acc[kLags] = {};
  for (size_t i = 0; i < n; ++i) {
    const double wi = w[i];
    const double* back = w + i;
#pragma GCC unroll 16
    for (size_t l = 0; l < kLags; ++l) acc[l] += wi * back[-static_cast<ptrdiff_t>(l)];
  }
  for (size_t l = 0; l < kLags; ++l) r[l] += acc[l];
}

template <size_t kLags>
void autocorrelate(const double* w, size_t n, double* r) {
#ifdef ALAC_ENCODER_SSE2
  if constexpr (kLags >= x86::kMinVectorLags) {
    // The form fills an array of its own: were r passed out of this unit, the compiler would
    // have to assume that the caller's stores to r may change w.
    double sums[kLags] = {};
    if (x86::avx2_available()) {
      x86::autocorrelate_avx2<kLags>(w, n, sums);
    } else {
      x86::autocorrelate_sse2<kLags>(w, n, sums);
    }
    for (size_t l = 0; l < kLags; ++l) r[l] += sums[l];
    return;
  }
#endif
  autocorrelate_scalar<kLags>(w, n, r);
}

template <int32_t... kOrders>
constexpr std::array<PredictFn, sizeof...(kOrders)> make_predictors(
    std::integer_sequence<int32_t, kOrders...>) {
  return {{&predict_order<kOrders>...}};
}

// Entry N is the filter of order N, unrolled by the compiler; entry 0 is unused.
constexpr auto kPredictors =
    make_predictors(std::make_integer_sequence<int32_t, kMaxPredictorOrder + 1>{});

// The energy the recursion starts from: r0 a little raised, which keeps it away from a singular
// matrix on perfectly predictable input.
double floored_energy(double r0) {
  return r0 * (1.0 + kWhiteNoiseFloor);
}

// The Levinson recursion over autocorrelations r[1..order], starting from the error energy
// energy (r[0] itself is not read). After each order m it calls at_order(m, a, err) with the
// predictor a[0..m) of the first difference and its error energy, and stops after an order whose
// energy is not above 0. Returns the last order reached.
template <typename AtOrder>
int32_t levinson(const double* r, double energy, int32_t order, AtOrder&& at_order) {
  double a[kMaxPredictorOrder] = {};
  double err = energy;
  for (int32_t i = 0; i < order; ++i) {
    double acc = r[i + 1];
    for (int32_t j = 0; j < i; ++j) acc -= a[j] * r[i - j];
    const double refl = acc / err;
    double next[kMaxPredictorOrder];
    for (int32_t j = 0; j < i; ++j) next[j] = a[j] - refl * a[i - 1 - j];
    next[i] = refl;
    for (int32_t j = 0; j <= i; ++j) a[j] = next[j];
    err *= 1.0 - refl * refl;
    at_order(i + 1, a, err);
    if (!(err > 0.0)) return i + 1;
  }
  return order;
}

}  // namespace

PredictFn scalar_predictor(int32_t order) {
  return kPredictors[static_cast<size_t>(order)];
}

int32_t LpcAnalysis::analyse(const int32_t* samples, int32_t count, int32_t max_order) {
  if (max_order > kMaxPredictorOrder) max_order = kMaxPredictorOrder;
  if (max_order > count - 1) max_order = count - 1;
  if (max_order <= 0) return 0;

  const size_t n = static_cast<size_t>(count);
  window_for(n);
  // Zeros in front of the block let every lag run over the whole block.
  double* w = windowed_room(kLagPadding + n) + kLagPadding;
  std::fill(w - kLagPadding, w, 0.0);
  // The first difference: see the class comment for why the analysis predicts it.
  w[0] = 0.0;
  for (size_t i = 1; i < n; ++i) {
    w[i] = (static_cast<double>(samples[i]) - static_cast<double>(samples[i - 1])) * window_[i];
  }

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
  std::copy(std::begin(r), std::end(r), std::begin(autocorrelation_));
  error_[0] = floored_energy(r[0]);
  return levinson(r, error_[0], max_order, [&](int32_t m, const double* a, double err) {
    to_filter_form(a, m, lpc_[m - 1]);
    error_[m] = err;
  });
}

// g predicts u[j] = x[j] - x[j - 1] as sum g[m - 1] u[j - m], m = 1..order; the filter predicts
// x[j] - top as sum c[k] (x[j - 1 - k] - top), top = x[j - order - 1]. Writing each difference
// from top as a sum of u gives the same prediction when sum c[0..m - 1] = 1 + g[m - 1].
void LpcAnalysis::to_filter_form(const double* g, int32_t order, double* c) {
  c[0] = 1.0 + g[0];
  for (int32_t k = 1; k < order; ++k) c[k] = g[k] - g[k - 1];
}

// Room for the windowed blocks. It only grows: the analysis and the mixes' correlations take
// blocks of two sizes by turns, and a vector grown again would clear what is written next anyway.
double* LpcAnalysis::windowed_room(size_t doubles) {
  if (windowed_.size() < doubles) windowed_.resize(doubles);
  return windowed_.data();
}

void LpcAnalysis::window_for(size_t n) {
  if (window_.size() == n) return;
  // Welch window: a parabola that is 0 just outside both ends.
  window_.resize(n);
  const double half = (static_cast<double>(n) + 1.0) / 2.0;
  const double mid = (static_cast<double>(n) - 1.0) / 2.0;
  for (size_t i = 0; i < n; ++i) {
    const double u = (static_cast<double>(i) - mid) / half;
    window_[i] = 1.0 - u * u;
  }
}

namespace {

// The prediction error energy at order (or 0 where the recursion stops) from autocorrelations
// r[0..order].
double levinson_error(const double* r, int32_t order) {
  if (!(r[0] > 0.0)) return 0.0;
  double err = floored_energy(r[0]);
  levinson(r, err, order, [&](int32_t, const double*, double after) { err = after; });
  return err > 0.0 ? err : 0.0;
}

// ll[k], rr[k] and cross[k] += the autocorrelations of a and b and the sum of their two
// cross-correlations at lags 0..kLags - 1; a[-kLags + 1..-1] and b's must be 0.
template <size_t kLags>
void correlate_pair(const double* a, const double* b, size_t n, double* ll, double* rr,
                    double* cross) {
  double acc_ll[kLags] = {};
  double acc_rr[kLags] = {};
  double acc_cross[kLags] = {};
  for (size_t i = 0; i < n; ++i) {
    const double ai = a[i];
    const double bi = b[i];
#pragma GCC unroll 16
    for (size_t k = 0; k < kLags; ++k) {
      const double ak = a[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(k)];
      const double bk = b[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(k)];
      acc_ll[k] += ai * ak;
      acc_rr[k] += bi * bk;
      acc_cross[k] += ai * bk + bi * ak;
    }
  }
  for (size_t k = 0; k < kLags; ++k) {
    ll[k] += acc_ll[k];
    rr[k] += acc_rr[k];
    cross[k] += acc_cross[k];
  }
}

template <size_t kLags>
void correlate_pair_form(const double* a, const double* b, size_t n, double* ll, double* rr,
                         double* cross) {
#ifdef ALAC_ENCODER_SSE2
  if (x86::avx2_available()) {
    x86::correlate_pair_avx2<kLags>(a, b, n, ll, rr, cross);
    return;
  }
#endif
  correlate_pair<kLags>(a, b, n, ll, rr, cross);
}

}  // namespace

void LpcAnalysis::mix_errors(const int32_t* l, const int32_t* r, int32_t count, int32_t order,
                             const double (*mixes)[2], size_t mix_count, double* errors) {
  if (order > kMaxMixOrder) order = kMaxMixOrder;
  if (order > count - 1) order = count - 1;
  if (order <= 0) {
    for (size_t m = 0; m < mix_count; ++m) errors[m] = 0.0;
    return;
  }
  const size_t n = static_cast<size_t>(count);
  window_for(n);
  // The windowed first differences of both, with zeros in front for the lags.
  double* wl = windowed_room(2 * (kLagPadding + n)) + kLagPadding;
  double* wr = wl + n + kLagPadding;
  std::fill(wl - kLagPadding, wl, 0.0);
  std::fill(wr - kLagPadding, wr, 0.0);
  wl[0] = 0.0;
  wr[0] = 0.0;
  for (size_t i = 1; i < n; ++i) {
    wl[i] = (static_cast<double>(l[i]) - static_cast<double>(l[i - 1])) * window_[i];
    wr[i] = (static_cast<double>(r[i]) - static_cast<double>(r[i - 1])) * window_[i];
  }
  // Each mix a l + b r has the autocorrelation a^2 Rll + b^2 Rrr + ab (Rlr + Rrl) of these.
  double rll[kMaxMixOrder + 1] = {};
  double rrr[kMaxMixOrder + 1] = {};
  double cross[kMaxMixOrder + 1] = {};
  const size_t lags = static_cast<size_t>(order) + 1;
  if (lags <= 5) {
    correlate_pair_form<5>(wl, wr, n, rll, rrr, cross);
  } else {
    correlate_pair_form<kMaxMixOrder + 1>(wl, wr, n, rll, rrr, cross);
  }
  for (size_t m = 0; m < mix_count; ++m) {
    const double a = mixes[m][0];
    const double b = mixes[m][1];
    double rm[kMaxMixOrder + 1];
    for (size_t k = 0; k < lags; ++k) rm[k] = a * a * rll[k] + b * b * rrr[k] + a * b * cross[k];
    errors[m] = levinson_error(rm, order);
  }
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

namespace {

// A symmetric matrix of up to kMaxPredictorOrder rows, and its factor R = U^T U (U upper
// triangular) by Cholesky.
using Square = double[kMaxPredictorOrder][kMaxPredictorOrder];

bool cholesky(const Square& a, int32_t n, Square& u) {
  for (int32_t i = 0; i < n; ++i) {
    double d = a[i][i];
    for (int32_t k = 0; k < i; ++k) d -= u[k][i] * u[k][i];
    if (!(d > 0.0)) return false;
    u[i][i] = std::sqrt(d);
    for (int32_t j = i + 1; j < n; ++j) {
      double v = a[i][j];
      for (int32_t k = 0; k < i; ++k) v -= u[k][i] * u[k][j];
      u[i][j] = v / u[i][i];
    }
  }
  return true;
}

// Solves U^T U x = b in place.
void cholesky_solve(const Square& u, int32_t n, double* b) {
  for (int32_t i = 0; i < n; ++i) {
    double v = b[i];
    for (int32_t k = 0; k < i; ++k) v -= u[k][i] * b[k];
    b[i] = v / u[i][i];
  }
  for (int32_t i = n - 1; i >= 0; --i) {
    double v = b[i];
    for (int32_t k = i + 1; k < n; ++k) v -= u[i][k] * b[k];
    b[i] = v / u[i][i];
  }
}

// Room left below 16 bits for the sign-sign walk, which steps a coefficient by one per sample
// and wraps it in 16 bits: a bound at the type's limit would let the walk wrap it.
constexpr double kShapedCoefLimit = kCoefMax - 511.0;
// Raises the covariance's diagonal by this share of its mean: a band-limited block's covariance
// is nearly singular, and the factorisation must not fail on rounding.
constexpr double kCovarianceRidge = 1e-12;

// The filter's coefficient errors e cost e^T R e more prediction error energy. With the
// predictor g of the first difference (Toeplitz covariance t of the autocorrelation r), a
// change e of c changes g[k] by e[0] + .. + e[k], so R[i][j] = sum of t[k][l] over k >= i,
// l >= j.
void filter_covariance(const double* r, int32_t n, Square& cov) {
  for (int32_t i = n - 1; i >= 0; --i) {
    for (int32_t j = n - 1; j >= 0; --j) {
      double v = r[std::abs(i - j)];
      if (i + 1 < n) v += cov[i + 1][j];
      if (j + 1 < n) v += cov[i][j + 1];
      if (i + 1 < n && j + 1 < n) v -= cov[i + 1][j + 1];
      cov[i][j] = v;
    }
  }
  double trace = 0.0;
  for (int32_t i = 0; i < n; ++i) trace += cov[i][i];
  for (int32_t i = 0; i < n; ++i) cov[i][i] += kCovarianceRidge * trace / n;
}

double clamp_to(double v, double bound) {
  if (!(v <= bound)) return bound;  // NaN included
  return v < -bound ? -bound : v;
}

// The free coefficients' best values with the pinned ones held: c[free] = t[free] - the
// solution of cov[free][free] y = cov[free][pinned] (c[pinned] - t[pinned]). False when the
// free block has no factorisation.
bool solve_free(const Square& cov, int32_t n, const bool* pinned, const double* t, const double* c,
                double* best) {
  int32_t free_index[kMaxPredictorOrder];
  int32_t m = 0;
  for (int32_t k = 0; k < n; ++k) {
    best[k] = c[k];
    if (!pinned[k]) free_index[m++] = k;
  }
  Square a;
  Square u;
  double rhs[kMaxPredictorOrder];
  for (int32_t i = 0; i < m; ++i) {
    double pull = 0.0;
    for (int32_t j = 0; j < m; ++j) a[i][j] = cov[free_index[i]][free_index[j]];
    for (int32_t k = 0; k < n; ++k) {
      if (pinned[k]) pull += cov[free_index[i]][k] * (c[k] - t[k]);
    }
    rhs[i] = -pull;
  }
  if (!cholesky(a, m, u)) return false;
  cholesky_solve(u, m, rhs);
  for (int32_t i = 0; i < m; ++i) best[free_index[i]] = t[free_index[i]] + rhs[i];
  return true;
}

// Moves target t (scaled coefficients) into [-bound, bound] at the least cost in the metric
// cov, by the primal active-set method: from the clamped target, every step stays inside the
// box, moving the free coefficients toward their best values with the pinned ones held; a
// coefficient that reaches the bound is pinned, and a pinned one whose cost would fall inward
// is freed. The last point reached is kept when a step cannot be solved.
void constrain_to_box(const Square& cov, int32_t n, double bound, double* t) {
  constexpr int32_t kStepsPerCoefficient = 3;
  bool pinned[kMaxPredictorOrder] = {};
  double c[kMaxPredictorOrder];
  bool outside = false;
  for (int32_t k = 0; k < n; ++k) {
    c[k] = clamp_to(t[k], bound);
    pinned[k] = c[k] != t[k];
    outside = outside || pinned[k];
  }
  if (!outside) return;
  for (int32_t step = 0; step < kStepsPerCoefficient * n; ++step) {
    double best[kMaxPredictorOrder];
    if (!solve_free(cov, n, pinned, t, c, best)) break;
    // The longest move toward best that stays inside, and the coefficient that stops it.
    double reach = 1.0;
    int32_t blocking = -1;
    for (int32_t k = 0; k < n; ++k) {
      if (pinned[k] || std::fabs(best[k]) <= bound) continue;
      const double limit = best[k] > c[k] ? bound : -bound;
      const double share = (limit - c[k]) / (best[k] - c[k]);
      if (share < reach) {
        reach = share;
        blocking = k;
      }
    }
    for (int32_t k = 0; k < n; ++k) {
      if (!pinned[k]) c[k] = clamp_to(c[k] + reach * (best[k] - c[k]), bound);
    }
    if (blocking >= 0) {
      c[blocking] = best[blocking] > 0.0 ? bound : -bound;
      pinned[blocking] = true;
      continue;
    }
    // At the best point for this pinned set: free the pinned coefficient whose cost gradient
    // points inward the most, or stop.
    int32_t release = -1;
    double steepest = 0.0;
    for (int32_t k = 0; k < n; ++k) {
      if (!pinned[k]) continue;
      double gradient = 0.0;
      for (int32_t j = 0; j < n; ++j) gradient += cov[k][j] * (c[j] - t[j]);
      const double inward = c[k] > 0.0 ? gradient : -gradient;
      if (inward > steepest) {
        steepest = inward;
        release = k;
      }
    }
    if (release < 0) break;
    pinned[release] = false;
  }
  for (int32_t k = 0; k < n; ++k) t[k] = c[k];
}

// (q - t)^T cov (q - t).
double cost_in(const Square& cov, int32_t n, const double* t, const double* q) {
  double cost = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    double row = 0.0;
    for (int32_t j = 0; j < n; ++j) row += cov[i][j] * (q[j] - t[j]);
    cost += (q[i] - t[i]) * row;
  }
  return cost;
}

}  // namespace

// Rounds from the oldest tap to the newest, each one taking back the error of those already
// rounded as the factor of the covariance weighs it (the nearest plane of the coefficient
// lattice).
void LpcAnalysis::quantise_shaped(int32_t order, uint32_t quant_shift, int16_t* coefs) const {
  if (order <= 0 || order > kMaxPredictorOrder) return;
  Square cov;
  Square u = {};
  filter_covariance(autocorrelation_, order, cov);
  if (!cholesky(cov, order, u)) {
    quantise(order, quant_shift, coefs);
    return;
  }
  const double scale = std::ldexp(1.0, static_cast<int>(quant_shift));
  double target[kMaxPredictorOrder];
  for (int32_t k = 0; k < order; ++k) target[k] = lpc_[order - 1][k] * scale;
  double t[kMaxPredictorOrder];
  std::copy(target, target + order, t);
  constrain_to_box(cov, order, kShapedCoefLimit, t);
  double lattice[kMaxPredictorOrder];
  double nearest[kMaxPredictorOrder];
  for (int32_t i = order - 1; i >= 0; --i) {
    double feedback = 0.0;
    for (int32_t j = i + 1; j < order; ++j) feedback += u[i][j] * (lattice[j] - t[j]);
    lattice[i] = clamp_to(std::nearbyint(t[i] - feedback / u[i][i]), kShapedCoefLimit);
    nearest[i] = clamp_to(std::nearbyint(t[i]), kShapedCoefLimit);
  }
  // Where the covariance is far from diagonal, an error taken back can push a coefficient past
  // the bound, and clamping it there can cost more than rounding each to its nearest value.
  const double* q = cost_in(cov, order, target, lattice) <= cost_in(cov, order, target, nearest)
                        ? lattice
                        : nearest;
  for (int32_t k = 0; k < order; ++k) coefs[k] = static_cast<int16_t>(q[k]);
}

void predict_residuals(const int32_t* samples, int32_t* residuals, int32_t count, int16_t* coefs,
                       int32_t coef_count, uint32_t coded_bits, uint32_t quant_shift) {
#ifdef ALAC_ENCODER_SSE2
  if (count > 0) {
    PredictFn form = x86::avx2_predictor_for(coef_count, coded_bits, quant_shift);
    if (form == nullptr) form = x86::sse2_predictor_for(coef_count, coded_bits, quant_shift);
    if (form != nullptr) {
      form(samples, residuals, count, coefs, coef_count, coded_bits, quant_shift);
      return;
    }
  }
#endif
  predict_residuals_scalar(samples, residuals, count, coefs, coef_count, coded_bits, quant_shift);
}

// The plain copy, the first-order difference, or the filter of the order.
void predict_residuals_scalar(const int32_t* samples, int32_t* residuals, int32_t count,
                              int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                              uint32_t quant_shift) {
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

void allow_avx2_forms([[maybe_unused]] bool allowed) {
#ifdef ALAC_ENCODER_SSE2
  x86::allow_avx2(allowed);
#endif
}

bool avx2_forms_in_use() {
#ifdef ALAC_ENCODER_SSE2
  return x86::avx2_available();
#else
  return false;
#endif
}

void predict_residuals_pair(const PredictJob& a, const PredictJob& b, int32_t count,
                            uint32_t coded_bits) {
#ifdef ALAC_ENCODER_SSE2
  if (x86::predict_pair_avx2(a, b, count, coded_bits) ||
      x86::predict_pair_sse2(a, b, count, coded_bits)) {
    return;
  }
#endif
  for (const PredictJob* job : {&a, &b}) {
    predict_residuals(job->samples, job->residuals, count, job->coefs, job->coef_count, coded_bits,
                      job->quant_shift);
  }
}

// From the end back, so that out may be in: in[j - 1] is read before out[j - 1] is written.
// Without a value carried from one sample to the next and with the width's shift taken once
// (0 at width 32 wraps nothing), the loop vectorises.
void first_order_residuals(const int32_t* in, int32_t* out, int32_t count, uint32_t coded_bits) {
  if (count <= 0) return;
  const uint32_t s = 32 - std::min(coded_bits, 32u);
  for (int32_t j = count - 1; j > 0; --j) {
    out[j] = static_cast<int32_t>(static_cast<uint32_t>(wrap_sub(in[j], in[j - 1])) << s) >> s;
  }
  out[0] = in[0];
}

}  // namespace encoder
