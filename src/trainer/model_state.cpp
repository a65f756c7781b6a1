// The derivative sums of one fit's model state.
//
// The state is (weights, active flags, bias, xi) with
// xi[i] = y[s] (b - sum_g w[g] X[s][g]) for s = train[i]. F and delta of a
// coordinate are its first- and second-derivative sums of the logistic loss
// sum_i log(1 + exp(xi[i])).
#include <algorithm>
#include <cmath>

#include "brevane.h"
#include "trainer/derivative_terms.h"
#include "trainer/exp_kernel.h"
#include "trainer/trainer.h"

namespace brevane {

void CompactWeights::set(int g, double w) {
  const auto at = std::lower_bound(genes_.begin(), genes_.end(), g);
  const auto slot = values_.begin() + (at - genes_.begin());
  const bool present = at != genes_.end() && *at == g;
  // +0.0 is the weight of every gene not held; -0.0 is held, as a dense
  // array would hold it.
  const bool held_as_absent = w == 0.0 && !std::signbit(w);
  if (present && held_as_absent) {
    genes_.erase(at);
    values_.erase(slot);
  } else if (present) {
    *slot = w;
  } else if (!held_as_absent) {
    genes_.insert(at, g);
    values_.insert(slot, w);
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
