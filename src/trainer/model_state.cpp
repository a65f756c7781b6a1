// Model state of one fit and its derivative sums.
//
// The state is (weights, active flags, bias, xi) with
// xi[i] = y[s] (b - sum_g w[g] X[s][g]) for s = train[i]. F and delta of a
// coordinate are its first- and second-derivative sums of the logistic loss
// sum_i log(1 + exp(xi[i])).
#include <algorithm>
#include <cmath>
#include <utility>

#include "brevane.h"
#include "trainer/derivative_terms.h"
#include "trainer/exp_kernel.h"
#include "trainer/trainer.h"

namespace brevane {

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
  bias_current_ = false;
  block_current_ = false;
  return true;
}

void FactorCache::adopt_zero(int ntrain, double* xi) {
  for (int i = 1; i <= ntrain; ++i) xi[i] = zero_xi_[i];
  std::swap(yp_, zero_yp_);
  std::swap(q_, zero_q_);
  bias_sums_ = zero_bias_sums_;
  factors_current_ = true;
  bias_current_ = true;
  block_current_ = false;  // the zero-weight evaluation sums no block
}

void FactorCache::follow_block(int gene, int slot_before, int slot_after, int ntrain,
                               const int* train, const double* const* X) {
  if (!block_current_) return;
  if (slot_before >= 0 && slot_after < 0) {
    block_f_.erase(block_f_.begin() + slot_before);
    block_delta_.erase(block_delta_.begin() + slot_before);
  } else if (slot_before < 0 && slot_after >= 0) {
    const DerivativeSums sums = sums_from_weights(gene, ntrain, train, X, yp_.data(), q_.data());
    block_f_.insert(block_f_.begin() + slot_after, sums.f);
    block_delta_.insert(block_delta_.begin() + slot_after, sums.delta);
  }
}

void ActiveBlock::reserve_columns(int columns) {
  if (columns <= capacity_) return;
  int grown = capacity_ > 0 ? capacity_ : 8;
  while (grown < columns) grown *= 2;
  std::vector<double> values(static_cast<std::size_t>(grown) * ntrain_);
  for (int i = 0; i < ntrain_; ++i)
    for (std::size_t j = 0; j < genes_.size(); ++j)
      values[static_cast<std::size_t>(i) * grown + j] =
          values_[static_cast<std::size_t>(i) * capacity_ + j];
  values_.swap(values);
  columns_.resize(static_cast<std::size_t>(grown) * ntrain_, 0.0);  // columns stay where they are
  capacity_ = grown;
}

void ActiveBlock::rebuild(int ngenes, const int* active, const double* const* X, const int* train,
                          int ntrain) {
  genes_.clear();
  for (int g = 1; g <= ngenes; ++g)
    if (active[g] == 1) genes_.push_back(g);
  ntrain_ = ntrain > 0 ? ntrain : 0;
  capacity_ = 8;
  while (capacity_ < static_cast<int>(genes_.size())) capacity_ *= 2;
  values_.assign(static_cast<std::size_t>(capacity_) * ntrain_, 0.0);
  columns_.assign(static_cast<std::size_t>(capacity_) * ntrain_, 0.0);
  const std::size_t n = static_cast<std::size_t>(ntrain_);
  for (int i = 1; i <= ntrain_; ++i) {
    const double* row = X[train[i]];
    double* to = values_.data() + static_cast<std::size_t>(i - 1) * capacity_;
    for (std::size_t j = 0; j < genes_.size(); ++j) {
      to[j] = row[genes_[j]];
      columns_[j * n + static_cast<std::size_t>(i - 1)] = to[j];
    }
  }
  valid_ = true;
}

int ActiveBlock::index_of(int gene) const {
  const auto at = std::lower_bound(genes_.begin(), genes_.end(), gene);
  return at != genes_.end() && *at == gene ? static_cast<int>(at - genes_.begin()) : -1;
}

void ActiveBlock::sync(int gene, bool in_model, const double* const* X, const int* train) {
  if (!valid_) return;
  const auto at = std::lower_bound(genes_.begin(), genes_.end(), gene);
  const bool present = at != genes_.end() && *at == gene;
  if (present == in_model) return;
  const std::size_t j = static_cast<std::size_t>(at - genes_.begin());
  const std::size_t count = genes_.size();
  const std::size_t n = static_cast<std::size_t>(ntrain_);
  if (in_model) {
    reserve_columns(static_cast<int>(count) + 1);
    std::copy_backward(columns_.begin() + j * n, columns_.begin() + count * n,
                       columns_.begin() + (count + 1) * n);
    for (int i = 1; i <= ntrain_; ++i) {
      double* row = values_.data() + static_cast<std::size_t>(i - 1) * capacity_;
      for (std::size_t c = count; c > j; --c) row[c] = row[c - 1];
      row[j] = X[train[i]][gene];
      columns_[j * n + static_cast<std::size_t>(i - 1)] = row[j];
    }
    genes_.insert(at, gene);
  } else {
    for (int i = 1; i <= ntrain_; ++i) {
      double* row = values_.data() + static_cast<std::size_t>(i - 1) * capacity_;
      for (std::size_t c = j; c + 1 < count; ++c) row[c] = row[c + 1];
    }
    std::copy(columns_.begin() + (j + 1) * n, columns_.begin() + count * n,
              columns_.begin() + j * n);
    genes_.erase(at);
  }
}

DerivativeSums literal_sums(int coordinate, int ntrain, const double* xi, const int* train,
                            const int* y, const double* const* X) {
  DerivativeSums sums;
  for (int i = 1; i <= ntrain; ++i) {
    const int s = train[i];
    const SampleWeights w = sample_weights(xi[i], y[s]);
    if (coordinate == 0) {
      sums.f += w.yp;
      sums.delta += w.q;
    } else {
      const double x = X[s][coordinate];
      add_f_term(sums.f, w.yp, x);
      add_delta_term(sums.delta, w.q, x);
    }
  }
  return sums;
}

void compute_sample_weights(int ntrain, const double* xi, const int* train, const int* y,
                            double* yp, double* q) {
  if (ntrain < 1) return;
  exp_array(ntrain, xi + 1, yp + 1);  // exp(xi), bitwise libm's, held in yp until used
  for (int i = 1; i <= ntrain; ++i) {
    const SampleWeights w = weights_from_exp(yp[i], y[train[i]]);
    yp[i] = w.yp;
    q[i] = w.q;
  }
}

DerivativeSums sums_from_weights(int coordinate, int ntrain, const int* train,
                                 const double* const* X, const double* yp, const double* q) {
  DerivativeSums sums;
  if (coordinate == 0) {
    for (int i = 1; i <= ntrain; ++i) {
      sums.f += yp[i];
      sums.delta += q[i];
    }
  } else {
    for (int i = 1; i <= ntrain; ++i) {
      const double x = X[train[i]][coordinate];
      add_f_term(sums.f, yp[i], x);
      add_delta_term(sums.delta, q[i], x);
    }
  }
  return sums;
}

}  // namespace brevane

extern "C" {

BREVANE_API void InitializeVariables(int ntrain, int ngenes, int* active, double* weights,
                                     double* xi, double* bias) {
  for (int i = 1; i <= ntrain; ++i) xi[i] = 0.0;
  for (int g = 1; g <= ngenes; ++g) {
    weights[g] = 0.0;
    active[g] = 0;
  }
  *bias = 0.0;
}

BREVANE_API void UpdateXi(int coordinate, int ntrain, double* xi, int* train, int* y,
                          double old_value, double new_value, double** X) {
  if (coordinate == 0) {
    for (int i = 1; i <= ntrain; ++i)
      xi[i] = brevane::xi_after_bias_move(xi[i], y[train[i]], old_value, new_value);
  } else {
    for (int i = 1; i <= ntrain; ++i) {
      const int s = train[i];
      xi[i] = brevane::xi_after_gene_move(xi[i], y[s], old_value, new_value, X[s][coordinate]);
    }
  }
}

BREVANE_API void ComputeFAndDelta(int coordinate, int ntrain, double* xi, int* train, int* y,
                                  double** X, double* F, double* delta) {
  const brevane::DerivativeSums sums = brevane::literal_sums(coordinate, ntrain, xi, train, y, X);
  *F = sums.f;
  *delta = sums.delta;
}

BREVANE_API double ComputePrimal(int ntrain, int ngenes, double gamma, int* active, double* weights,
                                 double* xi) {
  double objective = 0.0;
  for (int i = 1; i <= ntrain; ++i) objective += std::log(std::exp(xi[i]) + 1.0);
  for (int g = 1; g <= ngenes; ++g)
    if (active[g] == 1) objective += std::fabs(weights[g]) * gamma;
  return objective;
}

}  // extern "C"
