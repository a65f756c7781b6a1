/*
 * Fits a bias (coordinate 0) and gene weights (1..ngenes) one coordinate at a time. BrevaneTrain
 * asks FindMaxViolator for the coordinate furthest from its optimality condition and hands it to
 * OptimizeForAlpha, which solves for that one value by bracketed Newton steps. The two share F and
 * delta: the search leaves the winner's pair there and the solver starts from it, so xi and the
 * weights must not change in between.
 */
#include "literal_trainer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "brevane.h"

namespace literal {

// Pass 0 scores inactive genes by |F| - gamma; any other pass scores the bias and the active
// genes, these by F's distance from gamma or -gamma. Comparisons are strict, so the first of equal
// scores wins. With gamma 2, an inactive gene with F = -2.5 scores 0.5.
int FindMaxViolator(int pass, int ntrain, int ngenes, double* xi, int* train, int* y, int* active,
                    double** X, double* weights, double gamma, double* F, double* delta,
                    double tolerance) {
  int best = -1;
  double running = tolerance;
  double f = 0.0, d = 0.0;
  if (pass == 0) {
    if (ngenes < 1) return -1;
    for (int g = 1; g <= ngenes; ++g) {
      if (active[g] != 0) continue;
      ComputeFAndDelta(g, ntrain, xi, train, y, X, &f, &d);
      double v = std::fabs(f) - gamma;
      if (v < 0.0) v = 0.0;
      if (v > running) {
        best = g, running = v, *F = f, *delta = d;
      }
    }
  } else {
    ComputeFAndDelta(0, ntrain, xi, train, y, X, &f, &d);
    // The bias is the first candidate whatever its score, so F and delta are overwritten even when
    // the result is -1.
    best = 0, running = std::fabs(f), *F = f, *delta = d;
    for (int g = 1; g <= ngenes; ++g) {
      if (active[g] != 1) continue;
      ComputeFAndDelta(g, ntrain, xi, train, y, X, &f, &d);
      const double v = weights[g] > 0.0 ? std::fabs(gamma - f) : std::fabs(gamma + f);
      if (v > running) {
        best = g, running = v, *F = f, *delta = d;
      }
    }
  }
  return running > tolerance ? best : -1;
}

void OptimizeForAlpha(int c, int ntrain, int* active, int* train, int* y, double* weights,
                      double* bias, double* xi, double** X, double* F, double* delta, double gamma,
                      double tolerance) {
  if (!(tolerance > 0.0)) return;
  if (c != 0 && gamma < 0.0) return;
  const double theta = 0.1 * tolerance;
  double h = 0, lo = 0, hi = 0, g = 0;
  if (c == 0) {
    h = *bias, lo = -DBL_MAX, hi = DBL_MAX, g = *F;
  } else if (active[c] == 0) {
    if (*F > gamma) {
      h = weights[c], lo = 0, hi = DBL_MAX, g = gamma - *F;
    } else if (*F < -gamma) {
      h = weights[c], lo = -DBL_MAX, hi = 0, g = -gamma - *F;
    } else {
      weights[c] = 0.0;
      return;
    }
  } else {
    const double w = weights[c];
    std::vector<double> zero_xi(static_cast<std::size_t>(ntrain > 0 ? ntrain : 0) + 1);
    for (int i = 1; i <= ntrain; ++i) {
      const int s = train[i];
      zero_xi[i] = xi[i] + (static_cast<double>(y[s]) * w) * X[s][c];
    }
    double f0 = 0, d0 = 0;
    ComputeFAndDelta(c, ntrain, zero_xi.data(), train, y, X, &f0, &d0);
    const double gc = w > 0 ? gamma - *F : -gamma - *F;
    const double g0 = w > 0 ? gamma - f0 : -gamma - f0;
    // For w > 0 the gradient is positive at both w and 0, so no root lies between them and the
    // weight drops to 0. With gamma 1 and f0 = -1.5, g becomes 0.5 and the search goes on below 0;
    // with f0 = 0.3 it is -1.3 and the weight stays 0.
    const bool row5 = w > 0 && gc > 0 && g0 > 0;
    const bool row6 = w < 0 && gc < 0 && g0 < 0;
    if (row5 || row6) {
      for (int i = 1; i <= ntrain; ++i) xi[i] = zero_xi[i];
      *F = f0, *delta = d0;
      weights[c] = 0.0, active[c] = 0;
      h = 0;
      if (row5) {
        lo = -DBL_MAX, hi = 0, g = -gamma - f0;
        if (!(g > 0)) return;
      } else {
        lo = 0, hi = DBL_MAX, g = gamma - f0;
        if (!(g < 0)) return;
      }
    } else if (w > 0) {
      h = w, g = gc;
      if (gc < 0)
        lo = w, hi = DBL_MAX;
      else if (gc > 0 && g0 < 0)
        lo = 0, hi = w;
      else
        lo = 0, hi = 0;
    } else {
      h = w, g = gc;
      if (gc > 0)
        lo = -DBL_MAX, hi = w;
      else if (gc < 0 && g0 > 0)
        lo = w, hi = 0;
      else
        lo = 0, hi = 0;
    }
  }
  double r = h;
  bool collapsed = false;
  int trials = 0;
  while (std::fabs(g) > theta) {
    if (++trials > 10000) break;
    double v = h - g / *delta;
    // A Newton step that leaves the bracket is replaced by its midpoint: with lo 0, hi 2, h 2, g
    // 0.5 and delta 0.2, v = -0.5 becomes 1.
    if (v <= lo || v >= hi) v = (lo + hi) * 0.5;
    UpdateXi(c, ntrain, xi, train, y, h, v, X);
    const double previous_delta = *delta;
    ComputeFAndDelta(c, ntrain, xi, train, y, X, F, delta);
    const double gn = c == 0 ? *F : (v > 0 ? gamma - *F : -gamma - *F);
    double ln = lo, hn = hi;
    if (gn > theta)
      hn = v;
    else if (gn < -theta)
      ln = v;
    // A trial that reproduces the whole search state would repeat until the trial limit, so it
    // ends the loop.
    collapsed = v == h && ln == lo && hn == hi && gn == g && *delta == previous_delta;
    h = v, r = v, g = gn, lo = ln, hi = hn;
    if (collapsed) break;
  }
  if (c == 0) {
    *bias = r;
  } else {
    weights[c] = r;
    if (std::fabs(r) > 0)
      active[c] = 1;
    else if (collapsed)
      active[c] = 0;
  }
}

int BrevaneTrain(double tolerance, int ntrain, int ngenes, double** X, int* y, int* train,
                 double* weights, int* active, double previous_gamma, double gamma, double* bias,
                 double* xi) {
  // A previous gamma near zero means a cold start; otherwise the caller's weights, flags and xi
  // are the starting point.
  if (previous_gamma < 1e-6) InitializeVariables(ntrain, ngenes, active, weights, xi, bias);
  if (!(tolerance > 0.0) || gamma < 0.0) return -1;
  double F = 0, delta = 0;
  auto search = [&](int pass) {
    return FindMaxViolator(pass, ntrain, ngenes, xi, train, y, active, X, weights, gamma, &F,
                           &delta, tolerance);
  };
  int d = search(0);
  if (d == -1) d = search(1);
  while (d >= 0) {
    do {
      // A step that leaves the state exactly as it was ends the fit.
      const double value = d == 0 ? *bias : weights[d];
      const int flag = d == 0 ? 0 : active[d];
      const std::vector<double> xi_before(xi + 1, xi + 1 + (ntrain > 0 ? ntrain : 0));
      OptimizeForAlpha(d, ntrain, active, train, y, weights, bias, xi, X, &F, &delta, gamma,
                       tolerance);
      const double after = d == 0 ? *bias : weights[d];
      if (after == value && (d == 0 ? 0 : active[d]) == flag &&
          std::equal(xi_before.begin(), xi_before.end(), xi + 1))
        return -1;
      const int stepped = d;
      d = search(1);
      if (d == stepped) return -1;  // rounding kept the step from its threshold
    } while (d >= 0);
    // Inactive genes are searched again only once the bias and the active genes are all within
    // tolerance.
    d = search(0);
  }
  return d;
}

}  // namespace literal
