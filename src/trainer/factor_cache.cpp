// The per-sample factors a fit carries from one step to the next (see
// FactorCache), and the workspace that holds them.
#include <utility>

#include "trainer/trainer.h"

namespace brevane {

// Keeps per-sample factors computed from xi until they are marked stale: refresh rebuilds them,
// adopt_zero swaps in a stored set, and follow_block keeps the block's sums in step as genes enter
// or leave.
void FitWorkspace::reserve(int ntrain) {
  factors.reserve(ntrain);
  if (exps.size() < ntrain) {
    exps.assign(ntrain, 0.0);
    labels.assign(ntrain, 0);
  }
}

void FactorCache::reserve(int ntrain) {
  if (yp_.size() >= ntrain) return;
  yp_.assign(ntrain, 0.0);
  q_.assign(ntrain, 0.0);
  zero_xi_.assign(ntrain, 0.0);
  zero_yp_.assign(ntrain, 0.0);
  zero_q_.assign(ntrain, 0.0);
  invalidate();  // the factors were for fewer samples
}

bool FactorCache::refresh(int ntrain, const double* xi, const int* train, const int* y) {
  if (factors_current_) return false;
  reserve(ntrain);
  compute_sample_weights(ntrain, xi, train, y, yp_.data(), q_.data());
  factors_current_ = true;
  // Bias and block sums were taken over the old factors, so both go stale.
  bias_current_ = false;
  block_current_ = false;
  return true;
}

void FactorCache::adopt_zero(int ntrain, double* xi) {
  for (int i = 1; i <= ntrain; ++i) xi[i] = zero_xi_[i];
  // The swap leaves the previous factors in the zero buffers, which must be refilled before
  // another adoption.
  std::swap(yp_, zero_yp_);
  std::swap(q_, zero_q_);
  bias_sums_ = zero_bias_sums_;
  factors_current_ = true;
  bias_current_ = true;
  block_current_ = false;  // the zero-weight evaluation sums no block
}

// A negative slot means outside the block; slots 2 to -1 erase entry 2, and later entries move
// down one.
void FactorCache::follow_block(int gene, int slot_before, int slot_after, int ntrain,
                               const int* train, const double* const* X) {
  if (!block_current_) return;
  if (slot_before >= 0 && slot_after < 0) {
    block_f_.erase(block_f_.begin() + slot_before);
    block_delta_.erase(block_delta_.begin() + slot_before);
  } else if (slot_before < 0 && slot_after >= 0) {
    // Uses the cached factors unchecked, so they must already match xi.
    const DerivativeSums sums = sums_from_weights(gene, ntrain, train, X, yp_.data(), q_.data());
    block_f_.insert(block_f_.begin() + slot_after, sums.f);
    block_delta_.insert(block_delta_.begin() + slot_after, sums.delta);
  }
}

}  // namespace brevane
