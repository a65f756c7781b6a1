// The arithmetic of the derivative sums, written once.
//
// Every path that evaluates F and delta (the literal per-coordinate sum, the
// inactive-gene sweep, the cached per-sample weights of the active-set search
// and the coordinate step) forms its terms through these functions, so all of
// them are bitwise the same. The build forbids contraction into fused
// multiply-adds, which keeps vectorised lanes identical to scalar code.
#pragma once

#include <cmath>

namespace brevane {

// The two per-sample factors at xi: y * p and q, with e = exp(xi),
// p = e / (1 + e) and q = e / ((1 + e) (1 + e)).
struct SampleWeights {
  double yp;
  double q;
};

// The factors from e = exp(xi) already computed (so that the divisions can
// run in a loop of their own, which vectorises).
inline SampleWeights weights_from_exp(double e, int label) {
  const double p = e / (1.0 + e);
  const double q = e / ((1.0 + e) * (1.0 + e));
  return {static_cast<double>(label) * p, q};
}

inline SampleWeights sample_weights(double xi, int label) {
  return weights_from_exp(std::exp(xi), label);
}

// A gene's term of F and of delta at expression value x, added to the
// running sum. The bias's terms are yp and q themselves. X is double, or a
// GCC vector of doubles holding several genes' values of one sample: each
// lane then forms its term with the very operations the scalar form uses.
// Sums and values pass by reference, so no vector of doubles ever crosses a
// call by value, whatever instruction set the caller is compiled for.
template <class X>
inline void add_f_term(X& sum, double yp, const X& x) {
  sum += yp * x;
}
template <class X>
inline void add_delta_term(X& sum, double q, const X& x) {
  sum += (q * x) * x;
}

// xi after the bias moves from old_value to new_value.
inline double xi_after_bias_move(double xi, int label, double old_value, double new_value) {
  return xi + static_cast<double>(label) * (new_value - old_value);
}

// xi after a gene's weight moves from old_value to new_value.
inline double xi_after_gene_move(double xi, int label, double old_value, double new_value,
                                 double x) {
  return xi + (static_cast<double>(label) * (old_value - new_value)) * x;
}

// xi of the same state with the gene's weight w set to 0.
inline double xi_without_gene(double xi, int label, double w, double x) {
  return xi + (static_cast<double>(label) * w) * x;
}

}  // namespace brevane
