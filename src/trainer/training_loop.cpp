// The active-set training loop.
//
// Fits an L1-penalised logistic regression on one training list at one
// gamma: minimise sum_i log(1 + exp(xi[i])) + gamma sum_g |w[g]|. It
// alternates the violator search and the one-coordinate step: the inner loop
// settles the bias and the genes in the model; then the worst gene outside
// the model is brought in; the fit ends when neither pass finds a coordinate
// violating the optimality conditions by more than the tolerance.
#include "brevane.h"
#include "numeric/fatal.h"
#include "trainer/trainer.h"

namespace brevane {

int fit_at_gamma(double tolerance, int ntrain, int ngenes, const double* const* X, const int* y,
                 const int* train_list, double* weights, int* active, double previous_gamma,
                 double gamma, double* bias, double* xi, FitWorkspace& ws) {
  if (previous_gamma < 1e-6) {
    for (int i = 1; i <= ntrain; ++i) xi[i] = 0.0;
    for (int g = 1; g <= ngenes; ++g) {
      weights[g] = 0.0;
      active[g] = 0;
    }
    *bias = 0.0;
  }
  ws.reserve(ntrain);
  ws.factors.invalidate();  // the state is the caller's, whatever the workspace saw before
  ws.block.invalidate();
  // The loops end only because every step leaves its coordinate within a
  // positive tolerance; without one the state is returned as it stands. A
  // negative gamma rewards weights without bound, so there is no minimum to
  // find: the state is returned as it stands too.
  if (!(tolerance > 0.0) || gamma < 0.0) return -1;

  ws.block.rebuild(ngenes, active, X, train_list, ntrain);
  double F = 0.0, delta = 0.0;
  auto search = [&](int pass) {
    return find_max_violator(pass, ntrain, ngenes, xi, train_list, y, active, X, weights, gamma, &F,
                             &delta, tolerance, ws);
  };
  int d = search(0);
  if (d == -1) d = search(1);
  while (d >= 0) {
    do {
      // A step that changes nothing leaves the very state in which the
      // search chose it, so the search would choose it again for ever (seen
      // with a negative gamma, where the objective has no minimum): the fit
      // ends there. F and delta come from the search just made: they are
      // the coordinate's sums at the state.
      if (!optimize_coordinate(d, ntrain, active, train_list, y, weights, bias, xi, X, &F, &delta,
                               gamma, tolerance, SumsAt::state, ws)) {
        ws.block.invalidate();
        return -1;
      }
      // Degenerate data (near-collinear genes at extreme scales) can need
      // millions of steps; a cancelled run must not wait for them.
      if (ws.stop && ws.stop->load(std::memory_order_relaxed)) {
        ws.block.invalidate();
        return -1;
      }
      const int stepped = d;
      d = search(1);
      // A step ends with its coordinate's violation at most 0.1 x tolerance,
      // so the search cannot choose it again at once, unless rounding kept
      // the step from its threshold (a tolerance below the rounding error of
      // F, as on data scaled by 1e50): no step can then do better, and the
      // fit ends instead of choosing it for ever.
      if (d == stepped) {
        ws.block.invalidate();
        return -1;
      }
    } while (d >= 0);
    d = search(0);
  }
  ws.block.invalidate();  // belongs to this training list and this call
  return d;
}

}  // namespace brevane

extern "C" BREVANE_API int BrevaneTrain(double tolerance, int ntrain, int ngenes, double** X,
                                        int* y, int* train, double* weights, int* active,
                                        double previous_gamma, double gamma, double* bias,
                                        double* xi) {
  return brevane::exit_on_fatal("allocation failure in dvector()", [&] {
    brevane::FitWorkspace workspace;
    return brevane::fit_at_gamma(tolerance, ntrain, ngenes, X, y, train, weights, active,
                                 previous_gamma, gamma, bias, xi, workspace);
  });
}
