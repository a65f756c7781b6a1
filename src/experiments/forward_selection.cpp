// The forward selection: steps in ranking order, each fitted on the top
// genes of the ranking and scored from its chains, until four steps in a
// row are worse; then the final model of the step the rule keeps.
#include "experiments/forward_selection.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "experiments/drivers.h"
#include "numeric/index_sort.h"

namespace brevane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string Format(const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0) return std::string();
  if (static_cast<std::size_t>(length) < sizeof buffer) return std::string(buffer, length);
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(&text[0], text.size(), format, args);
  va_end(args);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace

double step_standard_error(const std::vector<double>& fold_sums, const std::vector<int>& fold_sizes,
                           int nexperiments, int k) {
  if (nexperiments < 1 || k < 2) return kNaN;
  double variance_sum = 0.0;
  for (int e = 0; e < nexperiments; ++e) {
    const std::size_t first = static_cast<std::size_t>(e) * k;
    double total = 0.0;
    double tested = 0.0;
    for (int f = 0; f < k; ++f) {
      total += fold_sums[first + f];
      tested += fold_sizes[first + f];
    }
    if (!(tested > 0.0)) return kNaN;
    const double mean = total / tested;
    double spread = 0.0;
    for (int f = 0; f < k; ++f) {
      const int size = fold_sizes[first + f];
      if (size < 1) continue;  // a fold without test samples has no mean
      const double deviation = fold_sums[first + f] / size - mean;
      spread += size * deviation * deviation;
    }
    variance_sum += spread / (tested * (k - 1));
  }
  return std::sqrt(variance_sum / nexperiments);
}

int chosen_step(StepRule rule, const std::vector<double>& scores, const std::vector<double>& se,
                const std::vector<double>& rates, int best_step) {
  if (rule == StepRule::kMinimum || best_step < 1) return best_step;
  const double best = scores[static_cast<std::size_t>(best_step - 1)];
  const double spread = se[static_cast<std::size_t>(best_step - 1)];
  if (std::isnan(spread)) return best_step;
  const double bound = best + spread;
  if (rule == StepRule::kAdaptiveOneStandardError) {
    const auto separates = [&rates](int m) {
      return static_cast<std::size_t>(m) <= rates.size() &&
             rates[static_cast<std::size_t>(m - 1)] == 0.0;
    };
    if (separates(best_step)) {
      for (int m = 1; m < best_step; ++m)
        if (scores[static_cast<std::size_t>(m - 1)] <= bound && separates(m)) return m;
      return best_step;
    }
    rule = StepRule::kLargestWithinOneStandardError;
  }
  if (rule == StepRule::kLargestWithinOneStandardError) {
    int largest = best_step;
    for (int m = best_step + 1; m <= static_cast<int>(scores.size()); ++m)
      if (scores[static_cast<std::size_t>(m - 1)] <= bound) largest = m;
    return largest;
  }
  for (int m = 1; m < best_step; ++m)
    if (scores[static_cast<std::size_t>(m - 1)] <= bound) return m;
  return best_step;
}

bool StepSelector::add_step(double rate, double gamma) {
  const std::size_t m = rates_.size() + 1;
  if (rate < best_rate_) {
    best_rate_ = rate;
    best_gamma_ = gamma;
    best_step_ = static_cast<int>(m);
  }
  const bool worse = (m >= 2 && rate > rates_.back()) || rate > best_rate_;
  rates_.push_back(rate);
  worse_steps_ = worse ? worse_steps_ + 1 : 0;
  return worse_steps_ == worse_steps_to_stop_;
}

ForwardSelection::ForwardSelection(const Problem& problem, const CrossValidation& settings,
                                   int maxgenes, const std::vector<RankingRow>& ranking)
    : problem_(problem), settings_(settings), selector_(settings.worse_steps_to_stop) {
  check_folds(settings.k);
  check_seed_word(settings.genes_seed, "genes_seed");
  seed_ = settings.genes_seed;
  if (settings_.nexperiments < 0) settings_.nexperiments = 0;
  result_.grid = gamma_grid(settings_);
  const int ngenes = problem.ngenes;
  // Gene counts from the ranking: a row naming no valid gene is skipped, a
  // gene no row names counts 0, and a gene named twice keeps its last row.
  OneBasedVector<float> counts(ngenes, 0.0f);
  for (const RankingRow& row : ranking)
    if (row.gene >= 1 && row.gene <= ngenes) counts[row.gene] = static_cast<float>(row.count);
  OneBasedVector<std::uint32_t> order(ngenes, 0u);
  if (ngenes > 0) index_sort(static_cast<std::uint32_t>(ngenes), counts.data(), order.data());
  order_.assign(order.data() + 1, order.data() + 1 + std::max(ngenes, 0));
  // A step has no more genes to add once the ranking is exhausted.
  last_step_ = maxgenes < 1 ? 0 : std::min(maxgenes, ngenes);
  // When every gamma is 0 or above, a gene outside the step's set can never
  // enter a model (its F is 0), so the fits run on the set's columns alone,
  // in ascending gene number so that ties break as on the full-width matrix.
  compact_ = settings_.compact_working_matrix && all_at_least_zero(result_.grid);
  // The frame of the whole problem, as every other run on these data sees it.
  frame_ = column_frame(problem, settings.frame);
  fit_grid_ = frame_.framed_grid(result_.grid);
}

long long ForwardSelection::fits_per_step() const {
  return static_cast<long long>(settings_.nexperiments) * settings_.k *
         static_cast<long long>(result_.grid.size());
}

std::vector<int> ForwardSelection::top_genes(int m) const {
  std::vector<int> genes;
  const int ngenes = problem_.ngenes;
  for (int t = 1; t <= m; ++t) genes.push_back(static_cast<int>(order_[ngenes - m + t - 1]));
  return genes;
}

bool ForwardSelection::begin_step(StepPlan* plan) {
  if (result_.stopped || next_planned_ > last_step_) return false;
  plan->step = next_planned_;
  plan->genes = top_genes(next_planned_);
  plan->columns = gene_set_columns(problem_.ngenes, plan->genes, compact_);
  plan->splits = settings_.fold_ids.empty()
                     ? draw_splits(problem_.nsamples, problem_.labels, settings_.k,
                                   settings_.nexperiments, &seed_, settings_.balanced_folds)
                     : given_splits(settings_, problem_.nsamples);
  std::vector<int> sizes;
  for (const ExperimentSplit& split : plan->splits)
    for (const Fold& fold : split) sizes.push_back(fold.ntest);
  planned_fold_sizes_.push_back(std::move(sizes));
  ++next_planned_;
  return true;
}

void ForwardSelection::finish_step(const std::vector<ChainOutput>& chains, RunObserver& observer) {
  if (next_step_ >= next_planned_ || result_.stopped)
    throw std::logic_error("finish_step without a planned step");
  const int k = settings_.k;
  const int nsamples = problem_.nsamples;
  const int nexperiments = settings_.nexperiments;
  const std::vector<double>& grid = result_.grid;
  const int ngammas = static_cast<int>(grid.size());
  if (chains.size() != static_cast<std::size_t>(nexperiments) * k)
    throw std::invalid_argument("a step needs one chain per experiment and fold");

  std::vector<double> error_sums(static_cast<std::size_t>(ngammas), 0.0);
  const bool deviance = settings_.score_deviance;
  std::vector<double> deviance_sums(deviance ? static_cast<std::size_t>(ngammas) : 0u, 0.0);
  const bool text = observer.wants_text();
  for (int e = 0; e < nexperiments; ++e) {
    std::string lines = text ? Format("\n\n######\nExpt %d ::\n", e + 1) : std::string();
    for (int i = 0; i < ngammas; ++i) {
      double s = 0.0;
      for (int f = 0; f < k; ++f) s += chains[static_cast<std::size_t>(e) * k + f].misclassified[i];
      if (text) lines += Format("gamma %g\nvalidation error %g\n--\n", grid[i], s / nsamples);
      error_sums[i] += s;
    }
    if (text) observer.print(lines);
  }
  if (deviance) {
    // Experiment after experiment, fold after fold, as the counts.
    for (const ChainOutput& chain : chains) {
      if (chain.deviance.size() != static_cast<std::size_t>(ngammas))
        throw std::invalid_argument("a chain lacks its held-out deviance");
      for (int i = 0; i < ngammas; ++i) deviance_sums[i] += chain.deviance[i];
    }
  }
  for (const ChainOutput& chain : chains) {
    result_.exp_calls += chain.exp_calls;
    result_.coordinate_steps += chain.coordinate_steps;
  }
  result_.steps.push_back(top_genes(next_step_));
  const int best_point = first_smallest(deviance ? deviance_sums : error_sums);
  // The denominator in double precision: the product cannot overflow.
  const double denominator = static_cast<double>(nsamples) * static_cast<double>(nexperiments);
  // Without a grid point the step has no rate: it is neither best nor worse.
  const double rate = best_point > 0 ? error_sums[best_point - 1] / denominator : kNaN;
  double score = rate;
  if (deviance) {
    score = best_point > 0 ? deviance_sums[best_point - 1] / denominator : kNaN;
    result_.deviance_sums.push_back(deviance_sums);
    result_.step_deviance.push_back(score);
  }
  // The folds' scores at the step's best point, and the spread they show.
  std::vector<double> fold_scores;
  if (best_point > 0) {
    for (const ChainOutput& chain : chains)
      fold_scores.push_back(deviance ? chain.deviance[best_point - 1]
                                     : chain.misclassified[best_point - 1]);
  }
  const std::vector<int> fold_sizes = std::move(planned_fold_sizes_.front());
  planned_fold_sizes_.pop_front();
  result_.step_se.push_back(
      best_point > 0 ? step_standard_error(fold_scores, fold_sizes, nexperiments, k) : kNaN);
  result_.fold_scores.push_back(std::move(fold_scores));
  result_.error_sums.push_back(error_sums);
  result_.best_grid_point.push_back(best_point);
  result_.step_rates.push_back(rate);
  if (selector_.add_step(score, best_point > 0 ? grid[best_point - 1] : 0.0)) {
    result_.stopped = true;
    result_.stop_step = next_step_;
  }
  ++next_step_;
}

int ForwardSelection::chosen_step_so_far() const {
  const std::vector<double>& scores =
      settings_.score_deviance ? result_.step_deviance : result_.step_rates;
  return chosen_step(settings_.step_rule, scores, result_.step_se, result_.step_rates,
                     selector_.best_step());
}

double ForwardSelection::gamma_of_step(int step) const {
  if (step == selector_.best_step()) return selector_.best_gamma();
  const int point = result_.best_grid_point[static_cast<std::size_t>(step - 1)];
  return point > 0 ? result_.grid[static_cast<std::size_t>(point - 1)] : 0.0;
}

bool ForwardSelection::final_model_plan(FinalModelPlan* plan) const {
  const int chosen = chosen_step_so_far();
  if (chosen <= 0) return false;
  plan->gamma = gamma_of_step(chosen);
  plan->columns = gene_set_columns(problem_.ngenes, top_genes(chosen),
                                   settings_.compact_working_matrix && plan->gamma >= 0.0);
  return true;
}

GenesResult ForwardSelection::finish(RunObserver& observer, const FinalModelPlan* planned,
                                     const FinalModel* fitted_in_advance) {
  const int best_size = selector_.best_step();
  result_.best_step = best_size;
  result_.best_gamma = selector_.best_gamma();
  // The best step's misclassification rate (its score is the rate itself
  // unless the steps are scored by deviance).
  result_.best_rate =
      best_size > 0 ? result_.step_rates[static_cast<std::size_t>(best_size - 1)] : kNaN;
  const int chosen = chosen_step_so_far();
  result_.chosen_step = chosen;
  result_.chosen_gamma = chosen > 0 ? gamma_of_step(chosen) : 0.0;
  if (result_.stopped && chosen > 0 && !result_.has_final_model) {
    FinalModel& model = result_.final_model;
    const double gamma = result_.chosen_gamma;
    model.genes = top_genes(chosen);
    model.gamma = gamma;
    FinalModelPlan plan;
    final_model_plan(&plan);
    const std::vector<int>& columns = plan.columns;
    // A model fitted in advance for the same plan is bitwise the one fitted
    // here.
    const bool use_advance = planned && fitted_in_advance && planned->same_as(plan);
    FinalModel fitted = use_advance
                            ? *fitted_in_advance
                            : fit_columns_on_all_samples(problem_, columns, gamma,
                                                         settings_.tolerance, frame_, observer);
    model.weights = std::move(fitted.weights);
    model.active = std::move(fitted.active);
    model.bias = fitted.bias;
    model.covariate_weights = std::move(fitted.covariate_weights);
    // The lines show the model as the caller sees it, on the original scale.
    std::string lines = Format("\n\nFinal Model at gamma = %g\n", gamma);
    for (int c = 1; c <= static_cast<int>(columns.size()); ++c) {
      const int g = std::abs(columns[c - 1]);
      if (model.active[g - 1] != 0) lines += Format("%d %g\n", g, model.weights[g - 1]);
    }
    lines += Format("Bias %g\n", -model.bias);
    result_.has_final_model = true;
    observer.print(lines);
  }
  return result_;
}

}  // namespace brevane
