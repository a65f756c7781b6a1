// The starting cases of a coordinate step: from the coordinate's value, its
// flag and its F on entry, the point, the bracket and the slope the Newton
// iteration starts from, or that it takes no step.
//
// Pure functions of their arguments; the step applies the result (and, for
// a zero crossing, first moves the state to weight 0).
#pragma once

#include <cfloat>

namespace brevane {

// The slope of the penalised objective along a gene's weight on one side of
// zero, from the gene's F: gamma - F on the positive side, -gamma - F on
// the other (a weight of exactly 0 counts as the negative side).
inline double gene_slope(bool positive_side, double gamma, double f) {
  return positive_side ? gamma - f : -gamma - f;
}

enum class StartKind {
  iterate,     // from h within (lo, hi) with slope g
  stay_out,    // no step: the gene's weight is 0 and it is out of the model
  cross_zero,  // the minimum on the weight's side is at 0: move there first
};

struct StepStart {
  StartKind kind;
  double h, lo, hi, g;
};

// The bias: its whole line, from where it stands.
inline StepStart bias_start(double bias, double f) {
  return {StartKind::iterate, bias, -DBL_MAX, DBL_MAX, f};
}

// A gene with flag `flag` (any nonzero flag is in the model), weight w and
// F f. For a gene in the model whose slope at w points towards zero,
// slope_at_zero() gives the slope at weight 0 on w's side (a value of that
// sign will do); it is called only then, since only those cases read it.
template <class SlopeAtZero>
StepStart gene_start(int flag, double w, double f, double gamma, SlopeAtZero slope_at_zero) {
  if (flag == 0) {
    // Enters the model on the side its F points to.
    if (f > gamma) return {StartKind::iterate, w, 0.0, DBL_MAX, gene_slope(true, gamma, f)};
    if (f < -gamma) return {StartKind::iterate, w, -DBL_MAX, 0.0, gene_slope(false, gamma, f)};
    return {StartKind::stay_out, 0.0, 0.0, 0.0, 0.0};
  }
  const bool positive = w > 0.0;
  const double gc = gene_slope(positive, gamma, f);
  const bool towards_zero = positive ? gc > 0.0 : gc < 0.0;
  const double g0 = towards_zero ? slope_at_zero() : 0.0;
  if (towards_zero && (positive ? g0 > 0.0 : (w < 0.0 && g0 < 0.0)))
    return {StartKind::cross_zero, 0.0, 0.0, 0.0, 0.0};
  if (positive) {
    if (gc < 0.0) return {StartKind::iterate, w, w, DBL_MAX, gc};          // away from zero
    if (gc > 0.0 && g0 < 0.0) return {StartKind::iterate, w, 0.0, w, gc};  // between 0 and w
    return {StartKind::iterate, w, 0.0, 0.0, gc};
  }
  if (gc > 0.0) return {StartKind::iterate, w, -DBL_MAX, w, gc};
  if (gc < 0.0 && g0 > 0.0) return {StartKind::iterate, w, w, 0.0, gc};
  return {StartKind::iterate, w, 0.0, 0.0, gc};
}

// After a zero crossing from the positive side (from_positive) or the
// negative one, with f0 the gene's F at weight 0: the iteration continues on
// the other side only if the slope there asks for it.
inline StepStart start_after_crossing(bool from_positive, double f0, double gamma) {
  if (from_positive) {
    const double g = gene_slope(false, gamma, f0);
    if (g > 0.0) return {StartKind::iterate, 0.0, -DBL_MAX, 0.0, g};
  } else {
    const double g = gene_slope(true, gamma, f0);
    if (g < 0.0) return {StartKind::iterate, 0.0, 0.0, DBL_MAX, g};
  }
  return {StartKind::stay_out, 0.0, 0.0, 0.0, 0.0};
}

}  // namespace brevane
