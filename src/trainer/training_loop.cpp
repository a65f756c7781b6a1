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

int fit_at_gamma(const TrainingSet& set, const ModelState& model, const FitTarget& target,
                 FitWorkspace& ws) {
  if (target.previous_gamma < 1e-6) {
    for (int i = 1; i <= set.ntrain; ++i) model.xi[i] = 0.0;
    model.weights.clear(set.ngenes);
    for (int g = 1; g <= set.ngenes; ++g) model.active.set(g, 0);
    *model.bias = 0.0;
    for (int c = 1; c <= set.ncovariates; ++c) model.covariate_weights[c] = 0.0;
  }
  ws.reserve(set.ntrain);
  ws.factors.invalidate();  // the state is the caller's, whatever the workspace saw before
  ws.block.invalidate();
  // The loops end only because every step leaves its coordinate within a
  // positive tolerance; without one the state is returned as it stands. A
  // negative gamma rewards weights without bound, so there is no minimum to
  // find: the state is returned as it stands too.
  if (!(target.tolerance > 0.0) || target.gamma < 0.0) return -1;

  ws.block.rebuild(set.ngenes, model.active, set.X, set.train, set.ntrain);
  DerivativeSums sums;
  auto search = [&](int pass) { return find_max_violator(pass, set, model, target, sums, ws); };
  int d = search(0);
  if (d == -1) d = search(1);
  while (d >= 0) {
    do {
      // A step that changes nothing leaves the very state in which the
      // search chose it, so the search would choose it again for ever (seen
      // with a negative gamma, where the objective has no minimum): the fit
      // ends there. F and delta come from the search just made: they are
      // the coordinate's sums at the state.
      CoordinateSums step{d, sums, SumsAt::state};
      if (!optimize_coordinate(set, model, target, step, ws)) {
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
    return brevane::fit_at_gamma({X, y, train, ntrain, ngenes}, {weights, active, bias, xi},
                                 {gamma, previous_gamma, tolerance}, workspace);
  });
}
