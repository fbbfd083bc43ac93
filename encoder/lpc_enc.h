// Linear-prediction analysis and the encoder's copy of the decoder's adaptive predictor.
//
// Analysis: a windowed autocorrelation and the Levinson recursion give predictor coefficients
// for every order up to the one asked; they are quantised to signed 16-bit values at a chosen
// shift. The filter predicts x[j] - top from x[j - 1 - k] - top, top being the sample just
// before its taps, so its coefficients are those of a predictor of the first difference,
// rewritten: taken as plain predictor coefficients of the samples, they would leave
// (1 - their sum) x top in every prediction, which at full scale is a residual far above the
// signal's noise. Residuals: the predictor is run exactly as the decoder runs it (same 32-bit wrap,
// same wrap into coded_bits, same sign-sign adaptation driven by the residual), so that the
// decoder, fed the residuals formed here and the same initial coefficients, rebuilds the samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace encoder {

constexpr int32_t kMaxPredictorOrder = 30;  // coef_count 1..30 is a filter of that order
constexpr int32_t kRunningSumOrder = 31;    // coef_count 31: a plain first-order running sum
constexpr uint32_t kMaxQuantShift = 15;     // quant_shift is a 4-bit field

// Predictor coefficients of every order 1..max_order from one block.
class LpcAnalysis {
 public:
  // Returns the highest order that could be computed (0 for silence or DC-free flat blocks).
  int32_t analyse(const int32_t* samples, int32_t count, int32_t max_order);
  // Prediction error energy the analysis expects at an order (0..the order reached); order 0
  // is the energy of the block's first difference. Ranks orders without running the adaptive
  // predictor.
  double error(int32_t order) const { return error_[order]; }
  // Largest magnitude among the coefficients of an order (1..the order reached), unscaled.
  double largest_coefficient(int32_t order) const;
  // Coefficient k (newest sample's weight first) of an order, unscaled.
  double coefficient(int32_t order, int32_t k) const { return lpc_[order - 1][k]; }
  // The error energies the analysis expects at order (up to kMaxMixOrder) for mixes
  // mixes[m][0] x l + mixes[m][1] x r of two blocks, from one set of their correlations (a
  // mix's autocorrelation is a sum of them); 0 for a mix with nothing to predict.
  static constexpr int32_t kMaxMixOrder = 8;
  void mix_errors(const int32_t* l, const int32_t* r, int32_t count, int32_t order,
                  const double (*mixes)[2], size_t mix_count, double* errors);
  // coefs receives `order` values, newest sample's weight first, scaled by 2^quant_shift.
  void quantise(int32_t order, uint32_t quant_shift, int16_t* coefs) const;
  // The same, each rounding chosen against the block's covariance (from the last analysis) so
  // that the coefficients' error adds the least prediction error energy, and every value kept
  // within a bound a little inside 16 bits, moved where that costs the least: the error goes
  // where the block has little energy (a band-limited block's empty band), and a shift finer
  // than the largest coefficient allows becomes usable. Falls back to quantise when the
  // covariance has no factorisation.
  void quantise_shaped(int32_t order, uint32_t quant_shift, int16_t* coefs) const;

 private:
  void window_for(size_t n);
  double* windowed_room(size_t doubles);
  static void to_filter_form(const double* g, int32_t order, double* c);
  double lpc_[kMaxPredictorOrder][kMaxPredictorOrder] = {};
  double error_[kMaxPredictorOrder + 1] = {};
  double autocorrelation_[kMaxPredictorOrder + 1] = {};  // of the windowed first difference
  std::vector<double> window_;
  std::vector<double> windowed_;
};

// Forms the residuals from which the decoder's predictor rebuilds samples[0..count). coefs is
// updated as the decoder would update it; samples must lie in the signed range of coded_bits.
void predict_residuals(const int32_t* samples, int32_t* residuals, int32_t count, int16_t* coefs,
                       int32_t coef_count, uint32_t coded_bits, uint32_t quant_shift);
// The same with the portable scalar form only: the reference of the vector form, which
// predict_residuals takes where the build has it.
void predict_residuals_scalar(const int32_t* samples, int32_t* residuals, int32_t count,
                              int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                              uint32_t quant_shift);

// One block for predict_residuals_pair: samples to residuals with coefs updated, as above.
struct PredictJob {
  const int32_t* samples;
  int32_t* residuals;
  int16_t* coefs;
  int32_t coef_count;
  uint32_t quant_shift;
};
// Two independent blocks of the same count and width (a pair's channels): the residuals and
// final coefficients of predict_residuals on each, in about the time of one where the vector
// form runs both.
void predict_residuals_pair(const PredictJob& a, const PredictJob& b, int32_t count,
                            uint32_t coded_bits);

// Lets predict_residuals and predict_residuals_pair take the AVX2 forms where the processor has
// them (the default), or keeps them to the SSE2 forms, so that those are checked on such a
// processor too. Not to be called while another thread encodes.
void allow_avx2_forms(bool allowed);
// Whether the AVX2 forms are taken: the processor has AVX2 and allow_avx2_forms let them (never
// on builds without the x86-64 forms).
bool avx2_forms_in_use();

// The inverse of the decoder's in-place first-order pass (used when pred_mode is not 0):
// out[0] = in[0], out[j] = wrap(in[j] - in[j - 1]). out may be in.
void first_order_residuals(const int32_t* in, int32_t* out, int32_t count, uint32_t coded_bits);

// Wraps x into coded_bits (1..32), sign-extending as the decoder does.
inline int32_t wrap_to(int32_t x, uint32_t coded_bits) {
  if (coded_bits >= 32) return x;
  const uint32_t s = 32 - coded_bits;
  return static_cast<int32_t>(static_cast<uint32_t>(x) << s) >> s;
}

}  // namespace encoder
