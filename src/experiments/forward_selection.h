// The forward selection of find_genes: steps in ranking order, each scored
// from its chains, and the rule that stops them.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "experiments/chain.h"
#include "experiments/column_frame.h"
#include "experiments/run_types.h"

namespace brevane {

// One forward-selection step, as planned.
struct StepPlan {
  int step = 0;                         // m, 1-based
  std::vector<int> genes;               // the step's genes in count order
  std::vector<int> columns;             // working-matrix columns (see working_matrix)
  std::vector<ExperimentSplit> splits;  // this step's experiments
};

// Scores forward-selection steps in order and says when to stop: after four
// (or the given number of) consecutive worse steps, a step being worse when
// its rate is above the previous step's or above the best rate so far. A step whose
// rate only equals the best resets the count without becoming the best; a
// NaN rate (a step without a grid point) is neither best nor worse.
class StepSelector {
 public:
  static constexpr int kWorseStepsToStop = 4;
  explicit StepSelector(int worse_steps_to_stop = kWorseStepsToStop)
      : worse_steps_to_stop_(worse_steps_to_stop >= 1 ? worse_steps_to_stop : kWorseStepsToStop) {}
  int worse_steps_to_stop() const { return worse_steps_to_stop_; }

  // Records the next step's rate and its best gamma; true when this step is
  // the fourth worse one in a row.
  bool add_step(double rate, double gamma);

  int best_step() const { return best_step_; }
  double best_rate() const { return best_rate_; }
  double best_gamma() const { return best_gamma_; }
  int worse_steps() const { return worse_steps_; }

 private:
  int worse_steps_to_stop_;
  std::vector<double> rates_;
  double best_rate_ = 1.7976931348623157e308;  // the largest finite double
  double best_gamma_ = 0.0;
  int best_step_ = 0;
  int worse_steps_ = 0;
};

// The standard error of a step's score from its folds' held-out sums
// (fold_sums[e * k + f], over fold_sizes[e * k + f] test samples): within
// each experiment, the spread of the fold means about the experiment's
// per-sample score, weighted by fold size, sum_f n_f (mean_f - mean)^2 /
// (n (k - 1)); the square root of these variances' mean over the
// experiments. Repetitions of the split reuse the same samples, so their
// scores are far from independent: the error is that of one k-fold
// estimate, not divided again by the repetitions. NaN without experiments.
double step_standard_error(const std::vector<double>& fold_sums, const std::vector<int>& fold_sizes,
                           int nexperiments, int k);

// The step the rule keeps (1-based; 0 if none): under the minimum,
// best_step; under one standard error, the smallest step whose score is
// at most the best step's score plus its standard error; under the largest
// within one standard error, the last scored step from best_step on whose
// score is within that bound; under the adaptive rule, that largest step
// unless best_step's misclassification rate (rates, per step) is 0, and
// then the smallest step within the bound whose rate is 0 too (NaN scores
// never qualify; a NaN error admits the best step alone).
int chosen_step(StepRule rule, const std::vector<double>& scores, const std::vector<double>& se,
                const std::vector<double>& rates, int best_step);

// The forward selection of find_genes as a sequence of steps.
class ForwardSelection {
 public:
  ForwardSelection(const Problem& problem, const CrossValidation& settings, int maxgenes,
                   const std::vector<RankingRow>& ranking);
  // Plans the next step, drawing its splits; false once the selection is over
  // or every step up to the last is planned. Steps may be planned ahead of
  // those scored: the random stream runs through the steps in order either
  // way, and a step planned after the stop is simply never scored.
  bool begin_step(StepPlan* plan);
  // Scores the oldest planned step that is not yet scored from its chains
  // (chains[e * k + f - 1]), prints its lines and applies the stop rule.
  void finish_step(const std::vector<ChainOutput>& chains, RunObserver& observer);
  // The stop rule has fired: no further step counts.
  bool stopped() const { return result_.stopped; }
  // The final model that a stop would ask for now: the chosen step's
  // columns at its gamma; false before any step has a best.
  struct FinalModelPlan {
    std::vector<int> columns;
    double gamma = 0.0;
    // The same columns and bitwise the same gamma: the same fit.
    bool same_as(const FinalModelPlan& other) const {
      return columns == other.columns && std::memcmp(&gamma, &other.gamma, sizeof gamma) == 0;
    }
  };
  bool final_model_plan(FinalModelPlan* plan) const;
  // One more worse step would fire the stop rule.
  bool one_worse_step_from_stop() const {
    return !result_.stopped && selector_.best_step() > 0 &&
           selector_.worse_steps() == selector_.worse_steps_to_stop() - 1;
  }
  // Fits and prints the final model if the stop rule fired; the whole result.
  // fitted, when given, is the model of `planned` fitted in advance: it is
  // used if the final model's plan is exactly that one.
  GenesResult finish(RunObserver& observer, const FinalModelPlan* planned = nullptr,
                     const FinalModel* fitted = nullptr);

  const std::vector<double>& grid() const { return result_.grid; }
  // The grid as the fits in the frame see it.
  const std::vector<double>& fit_grid() const { return fit_grid_; }
  // The run's frame: every step's working matrix holds these values.
  const ColumnFrame& frame() const { return frame_; }
  // The run's tolerance, and the tolerance as the fits in the frame see it.
  double tolerance() const { return settings_.tolerance; }
  double fit_tolerance() const { return frame_.fit_tolerance(settings_.tolerance); }
  int last_step() const { return last_step_; }
  // The steps' chains must also give their held-out deviance.
  bool scores_deviance() const { return settings_.score_deviance; }
  long long fits_per_step() const;

 private:
  std::vector<int> top_genes(int m) const;
  // The step the rule keeps among those scored so far, and its gamma.
  int chosen_step_so_far() const;
  double gamma_of_step(int step) const;

  Problem problem_;
  CrossValidation settings_;
  ColumnFrame frame_;
  std::vector<double> fit_grid_;
  std::vector<std::uint32_t> order_;  // genes by ascending count
  int last_step_ = 0;
  int next_step_ = 1;     // the next step to score
  int next_planned_ = 1;  // the next step to plan
  int seed_ = -1;
  // Each planned step's fold sizes (experiment after experiment), until the
  // step is scored.
  std::deque<std::vector<int>> planned_fold_sizes_;
  bool compact_ = true;
  GenesResult result_;
  StepSelector selector_;
};

}  // namespace brevane
