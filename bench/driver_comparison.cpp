// findcounts and findgenes on real and synthetic data sets, four ways:
//  (a) the literal form: the same plan as find_counts (counts_splits), each
//      chain fitted by literal::BrevaneTrain and scored by
//      LogregValidate, the chains combined by combine_counts;
//  (b) find_counts on one thread; (c) on every hardware thread;
//  (d) glmnet, by glmnet_bench.R, from the splits and grid written here.
// Every run must give the same counts bit for bit in (a), (b) and (c); a
// difference is reported and fails the benchmark.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "brevane.h"
#include "comparison.h"
#include "data_set.h"
#include "experiments/drivers.h"
#include "experiments/forward_selection.h"
#include "fixtures.h"
#include "literal_trainer.h"
#include "trainer/exp_kernel.h"
#include "numeric/one_based.h"

namespace bench {
namespace {

// The job every form runs.
constexpr int kExperiments = 10;
// Besides setting the grid length, this is the number of error cells per experiment that
// SameCounts assumes: the errors of 10 experiments fill 10 x 20 = 200 doubles, one experiment
// after another.
constexpr int kGammas = 20;
// One experiment yields one chain per fold, so the full findcounts job is 10 x 5 = 50 chains of 20
// fits, 1000 fits in all. GammaMax and the ntrain estimate in MeasureStepCost depend on this value
// too.
constexpr int kFolds = 5;
// Shared by the literal trainer and, through JobSettings, by find_counts and find_genes. The
// bitwise comparison needs the same stopping tolerance on both sides.
constexpr double kTolerance = 1e-3;
constexpr int kMaxGenes = 50;
// Wall-clock seconds the literal form may spend on one data set before it
// stops after the current experiment (it always finishes at least one).
constexpr double kLiteralBudget = 75.0;

// Both strings are literals held by pointer. The name is also what callers pass in `only`, and it
// forms the stem of the files written for the data set, so changing one orphans results already in
// the directory.
struct DataSetInfo {
  const char* name;   // file stem in the data directory
  const char* title;  // as printed
};
// The order here is the order in which RunDriverComparison works and in which PrintReport lists
// its rows. The name "synthetic" is matched by text in RunDriverComparison and LoadNamedSet to
// build the data instead of reading it.
const DataSetInfo kDataSets[] = {{"golub", "Golub ALL/AML"},
                                 {"all_bt", "ALL B/T-cell"},
                                 {"all_bcr", "ALL BCR/ABL-NEG"},
                                 {"synthetic", "synthetic"}};

// A steady clock does not jump when the system time is adjusted. Its zero point is arbitrary, so
// just the difference of two readings has a meaning.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wall time of run; short runs are repeated (median of up to five) so that
// the small data sets are not timed at the clock's noise level.
double Seconds(const std::function<void()>& run) {
  // The loop ends once half a second has been spent or five runs are done. A 0.2 s job runs three
  // times (0.2, 0.4, 0.6) and a job of 0.5 s or more runs once. Results that `run` assigns to
  // captured variables are those of its last repetition.
  std::vector<double> times;
  double total = 0.0;
  do {
    const double start = Now();
    run();
    times.push_back(Now() - start);
    total += times.back();
  } while (total < 0.5 && times.size() < 5);
  std::sort(times.begin(), times.end());
  // The middle of the sorted times; with an even count this is the upper of the two middle ones,
  // so two runs of 0.30 s and 0.34 s report 0.34 s.
  return times[times.size() / 2];
}

// Must keep to the layout that ReadDataSet expects: two int32 dimensions, the int32 labels, then
// the rows of doubles. Values go out in the machine's own byte order, which is the documented
// little-endian one on the usual hosts.
void WriteDataSet(const std::string& path, const DataSet& data) {
  std::ofstream out(path, std::ios::binary);
  const std::int32_t dims[2] = {data.nsamples, data.ngenes};
  out.write(reinterpret_cast<const char*>(dims), sizeof dims);
  for (int s = 1; s <= data.nsamples; ++s) {
    const std::int32_t label = data.labels[s];
    out.write(reinterpret_cast<const char*>(&label), 4);
  }
  // Rows are one-based, so the first value sits at X[s] + 1, and writing from X[s] would shift the
  // row by one slot.
  for (int s = 1; s <= data.nsamples; ++s)
    out.write(reinterpret_cast<const char*>(data.X[s] + 1), sizeof(double) * data.ngenes);
}

// The synthetic study: 128 x 12625, the first 50 genes informative.
DataSet Synthetic() {
  // The arguments are fixed, and both the comparison and the R path's benchmark get their
  // synthetic data through this one function, so the two work on the same study.
  fixtures::Problem p = fixtures::MakeProblem(128, 12625, 50, 7, 0.4);
  DataSet data;
  data.nsamples = p.nsamples;
  data.ngenes = p.ngenes;
  data.X.reset(p.nsamples, p.ngenes);
  data.labels.assign(p.nsamples, 0);
  // Labels and rows are copied out because p is local to this function. Both sides are one-based,
  // hence the + 1 on the source and on the target.
  for (int s = 1; s <= p.nsamples; ++s) {
    data.labels[s] = p.labels[s];
    std::memcpy(data.X[s] + 1, p.X[s] + 1, sizeof(double) * p.ngenes);
  }
  return data;
}

// One chain fitted the literal way, warm-started along the grid exactly as
// run_chain does.
brevane::ChainOutput LiteralChain(const DataSet& data, const std::vector<int>& y,
                                  const brevane::Fold& fold, const std::vector<double>& grid) {
  // The literal trainer and LogregValidate take plain mutable pointers, so the const of the shared
  // inputs is cast away here. The data, labels and fold are used again by later chains, so these
  // calls must leave them as they are.
  const int n = data.nsamples, m = data.ngenes;
  double** X = const_cast<double**>(data.X.rows());
  int* yy = const_cast<int*>(y.data());
  int* train = const_cast<int*>(fold.training.data());
  int* test = const_cast<int*>(fold.test.data());
  // Weights, active flags, slack values and bias live outside the grid loop on purpose: each fit
  // starts from the state that the preceding grid point left. Resetting them inside the loop would
  // turn the warm starts into cold ones and change both the step count and the final bits.
  brevane::OneBasedVector<double> weights(m, 0.0), xi(n, 0.0), decision(n, 0.0);
  brevane::OneBasedVector<int> active(m, 0);
  // The trainer receives the preceding gamma next to the new one. It is 0 for the first grid
  // point, when there is no earlier fit and all weights are still zero.
  double bias = 0.0, previous_gamma = 0.0;
  brevane::ChainOutput out;
  out.misclassified.assign(grid.size(), 0.0);
  out.active_columns.assign(grid.size(), {});
  for (std::size_t j = 0; j < grid.size(); ++j) {
    literal::BrevaneTrain(kTolerance, fold.ntrain, m, X, yy, train, weights.data(), active.data(),
                          previous_gamma, grid[j], &bias, xi.data());
    // Validation has to follow the fit directly, because it reads the weights, active flags, slack
    // values and bias just produced, which the next grid point overwrites.
    out.misclassified[j] =
        LogregValidate(n, fold.ntrain, m, X, yy, train, test, weights.data(), active.data(),
                       xi.data(), &bias, grid[j], decision.data());
    // Collects the one-based numbers of the active genes in ascending order, a separate list for
    // each grid point. combine_counts receives these lists for the gene counts.
    for (int g = 1; g <= m; ++g)
      if (active[g] == 1) out.active_columns[j].push_back(g);
    previous_gamma = grid[j];
  }
  return out;
}

// The experiments field tells how many of the planned experiments the counts cover. It can be
// below kExperiments, and seconds then covers just those, so both must be read together.
struct LiteralRun {
  brevane::CountsResult counts;
  int experiments = 0;
  double seconds = 0.0;
};

// The literal form of find_counts, one experiment after another until the
// budget is spent or all are done.
LiteralRun RunLiteral(const DataSet& data, const std::vector<double>& grid) {
  LiteralRun run;
  // The clock starts before the splits are drawn and is read last after combine_counts, so the
  // time covers the whole job as find_counts' does, not the fits alone.
  const double start = Now();
  const std::vector<brevane::ExperimentSplit> splits =
      brevane::counts_splits(data.nsamples, data.labels.data(), kFolds, kExperiments);
  const std::vector<int> y = brevane::class_labels(data.nsamples, data.labels.data());
  std::vector<brevane::ChainOutput> chains;
  // Chains are appended fold after fold within experiment after experiment. combine_counts is
  // given the fold count but not the number of experiments, so this order and the length of the
  // vector carry it: three experiments give 15 chains.
  for (int e = 0; e < kExperiments; ++e) {
    for (const brevane::Fold& fold : splits[e]) chains.push_back(LiteralChain(data, y, fold, grid));
    run.experiments = e + 1;
    const double elapsed = Now() - start;
    // Stops when another experiment of average length would overrun the budget. Three experiments
    // in 60 s average 20 s, and 60 + 20 = 80 exceeds 75, so the run ends; two in 40 s predict 60
    // and it goes on. The test comes after the work, so the first experiment is done whatever it
    // costs.
    if (elapsed + elapsed / run.experiments > kLiteralBudget) break;
  }
  run.counts = brevane::combine_counts(grid, data.nsamples, data.ngenes, kFolds, chains);
  run.seconds = Now() - start;
  return run;
}

// Compares the bytes and not the values: 0.0 and -0.0 count as different, while two NaNs with the
// same bits count as equal. The test for empty vectors keeps a possibly null data() away from
// memcmp, which does not allow null even for length zero.
bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}

// Counts, errors and best grid points of two runs, over the first
// `experiments` experiments (the counts only when both ran that many).
bool SameCounts(const brevane::CountsResult& a, const brevane::CountsResult& b, int experiments,
                bool compare_counts, std::string* why) {
  // The errors are laid out experiment first, so a shorter run can be checked against the front of
  // a longer one: three literal experiments compare the first 3 x 20 = 60 doubles. Both vectors
  // must hold that many before memcmp may read them.
  const std::size_t cells = static_cast<std::size_t>(experiments) * kGammas;
  if (a.errors.size() < cells || b.errors.size() < cells ||
      std::memcmp(a.errors.data(), b.errors.data(), sizeof(double) * cells) != 0) {
    *why = "validation errors differ";
    return false;
  }
  // The best points are indexed by experiment, so a shorter run is again compared with the leading
  // part of a longer one. `why` is written just on a difference and keeps its former text
  // otherwise.
  for (int e = 0; e < experiments; ++e)
    if (a.best_grid_point[e] != b.best_grid_point[e]) {
      *why = "best grid point of experiment " + std::to_string(e + 1) + " differs";
      return false;
    }
  // Gene counts add up over all the experiments of a run and have no prefix to compare, so the
  // caller asks for this part when both runs covered the same number of experiments.
  if (compare_counts) {
    for (std::size_t g = 0; g < a.counts.size(); ++g)
      if (a.counts[g] != b.counts[g]) {
        *why = "count of gene " + std::to_string(g + 1) + " differs (" +
               std::to_string(a.counts[g]) + " vs " + std::to_string(b.counts[g]) + ")";
        return false;
      }
    if (a.counts.size() != b.counts.size()) {
      *why = "count vectors differ in length";
      return false;
    }
  }
  return true;
}

// Covers the path as well as the outcome: the steps taken, the stop, the step rates, the error
// sums and the final model. The floating-point parts compared here go by bits. The work counters
// and best_rate are not part of the test.
bool SameGenes(const brevane::GenesResult& a, const brevane::GenesResult& b) {
  if (a.steps != b.steps || a.best_grid_point != b.best_grid_point || a.best_step != b.best_step ||
      a.stopped != b.stopped || a.stop_step != b.stop_step ||
      !SameBits(a.step_rates, b.step_rates) || a.error_sums.size() != b.error_sums.size())
    return false;
  // The outer lengths were found equal above, so indexing b with a's range stays in bounds.
  for (std::size_t i = 0; i < a.error_sums.size(); ++i)
    if (!SameBits(a.error_sums[i], b.error_sums[i])) return false;
  return a.has_final_model == b.has_final_model &&
         SameBits(a.final_model.weights, b.final_model.weights) &&
         std::memcmp(&a.final_model.bias, &b.final_model.bias, sizeof(double)) == 0;
}

void WriteSplits(const std::string& path, const DataSet& data) {
  // Calls counts_splits with the same arguments as RunLiteral, so the file describes the folds on
  // which the literal form was run. Experiments, folds and samples are numbered from 1 in the
  // file.
  const std::vector<brevane::ExperimentSplit> splits =
      brevane::counts_splits(data.nsamples, data.labels.data(), kFolds, kExperiments);
  std::ofstream out(path);
  out << "experiment,fold,sample,role\n";
  for (int e = 0; e < kExperiments; ++e)
    for (int f = 0; f < kFolds; ++f) {
      const brevane::Fold& fold = splits[e][f];
      for (int i = 1; i <= fold.ntrain; ++i)
        out << e + 1 << ',' << f + 1 << ',' << fold.training[i] << ",train\n";
      for (int i = 1; i <= fold.ntest; ++i)
        out << e + 1 << ',' << f + 1 << ',' << fold.test[i] << ",test\n";
    }
}

void WriteGrid(const std::string& path, const std::vector<double>& grid) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return;
  std::fprintf(out, "gamma\n");
  // Seventeen significant digits are enough to restore a double exactly, so a reader of the file
  // gets the very grid used here and not a rounded neighbour.
  for (double gamma : grid) std::fprintf(out, "%.17g\n", gamma);
  std::fclose(out);
}

// Takes the one-thread result. The count file has a row for each gene in gene order, including
// those with count 0, and ReadCounts relies on that because it goes by row position.
void WriteSelection(const std::string& dir, const std::string& name,
                    const brevane::CountsResult& counts) {
  std::ofstream out(dir + "/" + name + ".counts.brevane.csv");
  out << "gene,count\n";
  for (std::size_t g = 0; g < counts.counts.size(); ++g)
    out << g + 1 << ',' << counts.counts[g] << '\n';
  std::ofstream best(dir + "/" + name + ".best.brevane.csv");
  best << "experiment,grid_point,error\n";
  // The longest possible row fits: 20 characters for the index, 11 for the grid point, 24 for the
  // error, two commas, the newline and the terminator make 59 of the 64.
  char line[64];
  for (std::size_t e = 0; e < counts.best_grid_point.size(); ++e) {
    std::snprintf(line, sizeof line, "%zu,%d,%.17g\n", e + 1, counts.best_grid_point[e],
                  counts.best_error[e]);
    best << line;
  }
}

// The thread counts of the speed-up curve: 1, 2, 4, 8 below the machine's
// count, then all of them.
std::vector<int> CurveThreads(int all) {
  // A machine with 6 threads gives 1, 2, 4, 6 and one with 8 gives 1, 2, 4, 8. The strict
  // comparison keeps the full count from appearing twice, and a single-thread machine gives just
  // 1.
  std::vector<int> counts;
  for (int t : {1, 2, 4, 8})
    if (t < all) counts.push_back(t);
  counts.push_back(all);
  return counts;
}

// The steps find_genes plans from this ranking, for glmnet's forward
// selection: every step's genes (NAME.fg_steps.csv) and its splits
// (NAME.fg_splits.csv), drawn from the same stream in the same order.
void WriteSelectionPlan(const std::string& stem, const brevane::Problem& problem,
                        const brevane::CrossValidation& cv,
                        const std::vector<brevane::RankingRow>& ranking) {
  brevane::ForwardSelection selection(problem, cv, kMaxGenes, ranking);
  std::ofstream steps(stem + ".fg_steps.csv");
  std::ofstream splits(stem + ".fg_splits.csv");
  steps << "step,position,gene\n";
  splits << "step,experiment,fold,sample,role\n";
  brevane::StepPlan plan;
  // begin_step is called again and again without any fit results being handed back, so the loop
  // ends when the selection itself has no further step to plan. The plan object is reused, and its
  // genes and splits must be written out before the next call.
  while (selection.begin_step(&plan)) {
    for (std::size_t t = 0; t < plan.genes.size(); ++t)
      steps << plan.step << ',' << t + 1 << ',' << plan.genes[t] << '\n';
    // Rows are tagged with the step as well as the experiment and fold, because the plan carries
    // its own set of splits for the step.
    for (std::size_t e = 0; e < plan.splits.size(); ++e)
      for (std::size_t f = 0; f < plan.splits[e].size(); ++f) {
        const brevane::Fold& fold = plan.splits[e][f];
        for (int i = 1; i <= fold.ntrain; ++i)
          splits << plan.step << ',' << e + 1 << ',' << f + 1 << ',' << fold.training[i]
                 << ",train\n";
        for (int i = 1; i <= fold.ntest; ++i)
          splits << plan.step << ',' << e + 1 << ',' << f + 1 << ',' << fold.test[i] << ",test\n";
      }
  }
}

using Record = std::map<std::string, std::string>;

// No quoting is done. A comma in a value survives, since ReadRecord cuts at the first comma of the
// line, but a comma in a key would not. The map writes its keys in alphabetical order.
void WriteRecord(const std::string& path, const Record& record) {
  std::ofstream out(path);
  out << "key,value\n";
  for (const auto& entry : record) out << entry.first << ',' << entry.second << '\n';
}

// Returns false just when the file cannot be opened. Lines without a comma are skipped, and a key
// that occurs twice keeps its last value.
bool ReadRecord(const std::string& path, Record* record) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    std::string value = line.substr(comma + 1);
    // Accepts files from R as well as our own: a carriage return left by Windows line ends is
    // dropped first, so that the closing quote is the last character when the quotes are stripped.
    if (!value.empty() && value.back() == '\r') value.pop_back();
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    std::string key = line.substr(0, comma);
    if (key.size() >= 2 && key.front() == '"') key = key.substr(1, key.size() - 2);
    (*record)[key] = value;
  }
  return true;
}

// Nine significant digits serve the report, which prints fewer. Anything that must be restored bit
// for bit, such as the grid, is written with %.17g instead.
std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// hardware_concurrency may return 0 when the count is unknown; the maximum turns that into one
// thread and keeps later divisions by the thread count valid.
int Threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// Prints nothing, so the runs format no lines, as in an R session that is
// not verbose.
class QuietRun : public brevane::RunObserver {
 public:
  bool wants_text() const override { return false; }
};

// The benchmark's findcounts job on one data set: the grid runs from
// gamma_max down to gamma_max / 20.
brevane::CrossValidation JobSettings(const DataSet& data) {
  // GammaMax scales by (k - 1) / k, here 4/5, because a fold trains on that share of the samples.
  // It needs the same k that is handed to cross_validation.
  const double gamma_max = GammaMax(data, kFolds);
  return brevane::cross_validation(kExperiments, gamma_max / 20, gamma_max, kGammas, kFolds,
                                   kTolerance);
}

// Everything the C++ side does for one data set; false on a disagreement.
bool Compare(const std::string& dir, const DataSetInfo& info, const DataSet& data) {
  const std::string stem = dir + "/" + info.name;
  const int threads = Threads();
  brevane::Problem problem{data.nsamples, data.ngenes, data.X.rows(), data.labels.data()};
  brevane::CrossValidation cv = JobSettings(data);
  const std::vector<double> grid = brevane::gamma_grid(cv);
  WriteSplits(stem + ".splits.csv", data);
  WriteGrid(stem + ".grid.csv", grid);
  int npos = 0;
  for (int s = 1; s <= data.nsamples; ++s) npos += data.labels[s] == 1;
  std::printf("\n%s: %d samples (%d positive) x %d genes, gamma %.4g .. %.4g\n", info.title,
              data.nsamples, npos, data.ngenes, cv.gamma_min, cv.gamma_max);
  std::fflush(stdout);

  // The one-thread result is the reference for the rest of this function: its ranking feeds every
  // find_genes run below, so differences there cannot come from different starting rankings.
  QuietRun quiet;
  brevane::CountsResult one, all;
  cv.threads = 1;
  const double one_s = Seconds([&] { one = brevane::find_counts(problem, cv, quiet); });
  cv.threads = threads;
  const double all_s = Seconds([&] { all = brevane::find_counts(problem, cv, quiet); });

  const LiteralRun literal = RunLiteral(data, grid);
  // With fewer literal experiments, Brevane runs that same shorter job too:
  // the ratio and the counts then compare like with like.
  brevane::CountsResult one_short = one;
  double one_short_s = one_s;
  // The literal run decides how large the shared job is, so it has to come first. If it stopped
  // after three experiments, Brevane is timed again on one thread with nexperiments = 3. After a
  // full run the first measurement is reused as it stands.
  if (literal.experiments < kExperiments) {
    brevane::CrossValidation shorter = cv;
    shorter.threads = 1;
    shorter.nexperiments = literal.experiments;
    one_short_s = Seconds([&] { one_short = brevane::find_counts(problem, shorter, quiet); });
  }

  std::string why;
  bool identical = SameCounts(one, all, kExperiments, true, &why);
  std::string where = identical ? "" : "1 thread vs " + std::to_string(threads) + " threads: ";
  // The literal form is checked only if the thread counts agreed. Otherwise `why` and `where` keep
  // describing the first difference instead of being overwritten by a later one.
  if (identical) {
    // Two checks: against the run of the same length, counts included, and against the front of
    // the full run. The second compares gene counts only when the literal form did all ten
    // experiments, since the totals of a shorter run would differ anyway.
    identical = SameCounts(literal.counts, one_short, literal.experiments, true, &why) &&
                SameCounts(literal.counts, one, literal.experiments,
                           literal.experiments == kExperiments, &why);
    if (!identical) where = "literal vs 1 thread: ";
  }

  brevane::GenesResult genes_one, genes_all;
  cv.threads = 1;
  const double genes_one_s =
      Seconds([&] { genes_one = brevane::find_genes(problem, cv, kMaxGenes, one.ranking, quiet); });
  cv.threads = threads;
  const double genes_all_s =
      Seconds([&] { genes_all = brevane::find_genes(problem, cv, kMaxGenes, one.ranking, quiet); });
  bool genes_identical = SameGenes(genes_one, genes_all);
  // Steps run one after another: the same results, and how much running
  // them ahead gains on all threads.
  brevane::GenesResult genes_stepwise;
  // Copied after cv.threads was set back to the full count, so this run differs from the one
  // before it in steps_ahead alone, and the ratio of the two times shows what that setting brings.
  brevane::CrossValidation stepwise = cv;
  stepwise.steps_ahead = false;
  const double genes_stepwise_s = Seconds([&] {
    genes_stepwise = brevane::find_genes(problem, stepwise, kMaxGenes, one.ranking, quiet);
  });
  genes_identical = genes_identical && SameGenes(genes_one, genes_stepwise);
  WriteSelectionPlan(stem, problem, cv, one.ranking);

  // The speed-up curves: the ends are the runs above, the points between
  // are timed here.
  std::map<int, double> counts_curve{{1, one_s}, {threads, all_s}};
  std::map<int, double> genes_curve{{1, genes_one_s}, {threads, genes_all_s}};
  for (int t : CurveThreads(threads)) {
    if (counts_curve.count(t)) continue;
    brevane::CrossValidation at = cv;
    at.threads = t;
    brevane::CountsResult counts;
    counts_curve[t] = Seconds([&] { counts = brevane::find_counts(problem, at, quiet); });
    // Because && stops early, SameCounts is not called after a first disagreement, which leaves
    // the earlier explanation in `why`.
    identical = identical && SameCounts(one, counts, kExperiments, true, &why);
    brevane::GenesResult genes;
    genes_curve[t] =
        Seconds([&] { genes = brevane::find_genes(problem, at, kMaxGenes, one.ranking, quiet); });
    genes_identical = genes_identical && SameGenes(genes_one, genes);
  }

  // Converted to double so that the times per step are floating-point divisions. The N-thread
  // figure divides wall time by the steps of all threads together, so it falls as threads are
  // added and is not what a step costs one thread.
  const double steps = static_cast<double>(one.coordinate_steps);
  const double short_steps = static_cast<double>(one_short.coordinate_steps);
  int selected = 0;
  for (int c : one.counts) selected += c > 0;
  // The literal form takes the very same coordinate steps (its results are
  // bitwise Brevane's), so its time per step uses Brevane's count.
  if (literal.experiments == kExperiments)
    std::printf("  literal form      %9.2f s   %7.1f ns/coordinate step (all %d experiments)\n",
                literal.seconds, literal.seconds / short_steps * 1e9, kExperiments);
  else
    std::printf(
        "  literal form      %9.2f s   %7.1f ns/coordinate step (%d of %d experiments;"
        " compared per experiment with Brevane's 1-thread run of the same %d: %.3f s)\n",
        literal.seconds, literal.seconds / short_steps * 1e9, literal.experiments, kExperiments,
        literal.experiments, one_short_s);
  std::printf("  brevane 1 thread  %9.3f s   %7.1f ns/coordinate step\n", one_s,
              one_s / steps * 1e9);
  std::printf("  brevane %2d threads%9.3f s   %7.1f ns/coordinate step (wall)\n", threads, all_s,
              all_s / steps * 1e9);
  std::printf("  literal / 1 thread %8.1f x, 1 / %d threads %.1f x\n",
              literal.seconds / one_short_s, threads, one_s / all_s);
  std::printf("  exp calls %lld, coordinate steps %lld, genes selected %d\n", one.exp_calls,
              one.coordinate_steps, selected);
  std::printf("  identical: %s%s%s\n", identical ? "yes" : "NO", identical ? "" : "  <- ",
              identical ? "" : (where + why).c_str());
  std::printf(
      "  findgenes to %d: 1 thread %.2f s, %d threads %.2f s (%.1f x), %zu steps,"
      " best %d genes, identical: %s\n",
      kMaxGenes, genes_one_s, threads, genes_all_s, genes_one_s / genes_all_s,
      genes_one.steps.size(), genes_one.best_step, genes_identical ? "yes" : "NO");
  std::printf("  findgenes exp calls %lld, coordinate steps %lld, %.1f ns/coordinate step\n",
              genes_one.exp_calls, genes_one.coordinate_steps,
              genes_one_s / static_cast<double>(genes_one.coordinate_steps) * 1e9);
  std::printf("  findgenes step by step on %d threads %.2f s (steps ahead %.2f s, %.2f x)\n",
              threads, genes_stepwise_s, genes_all_s, genes_stepwise_s / genes_all_s);
  std::printf("  speed-up over 1 thread:");
  for (const auto& point : counts_curve)
    std::printf(" %d thr fc %.2f x fg %.2f x;", point.first, one_s / point.second,
                genes_one_s / genes_curve[point.first]);
  std::printf("\n");
  std::fflush(stdout);

  WriteSelection(dir, info.name, one);
  // The keys are the contract with PrintReport, which looks them up by the same text. A key
  // renamed on one side shows up in the report as nan or a question mark, not as an error.
  Record record;
  record["title"] = info.title;
  record["nsamples"] = std::to_string(data.nsamples);
  record["ngenes"] = std::to_string(data.ngenes);
  record["npositive"] = std::to_string(npos);
  record["gamma_min"] = Number(cv.gamma_min);
  record["gamma_max"] = Number(cv.gamma_max);
  record["threads"] = std::to_string(threads);
  record["literal_s"] = Number(literal.seconds);
  record["literal_experiments"] = std::to_string(literal.experiments);
  record["brevane_same_job_s"] = Number(one_short_s);
  record["brevane_1_s"] = Number(one_s);
  record["brevane_n_s"] = Number(all_s);
  record["exp_calls"] = std::to_string(one.exp_calls);
  record["coordinate_steps"] = std::to_string(one.coordinate_steps);
  // The divisor for the literal form's time per step. It counts the steps of the shortened job
  // when the literal form stopped early, and equals coordinate_steps otherwise.
  record["same_job_coordinate_steps"] = Number(short_steps);
  record["identical"] = identical ? "yes" : "no";
  record["findgenes_1_s"] = Number(genes_one_s);
  record["findgenes_n_s"] = Number(genes_all_s);
  record["findgenes_steps"] = std::to_string(genes_one.steps.size());
  record["findgenes_identical"] = genes_identical ? "yes" : "no";
  record["findgenes_exp_calls"] = std::to_string(genes_one.exp_calls);
  record["findgenes_coordinate_steps"] = std::to_string(genes_one.coordinate_steps);
  record["findgenes_stepwise_n_s"] = Number(genes_stepwise_s);
  record["findgenes_stop_step"] = std::to_string(genes_one.stop_step);
  record["findgenes_best_step"] = std::to_string(genes_one.best_step);
  record["findgenes_best_rate"] = Number(genes_one.best_rate);
  // The thread count is part of the key, for example curve_fc_4. PrintReport derives the same
  // names from the hardware threads of the machine it runs on.
  for (const auto& point : counts_curve) {
    record["curve_fc_" + std::to_string(point.first)] = Number(point.second);
    record["curve_fg_" + std::to_string(point.first)] = Number(genes_curve[point.first]);
  }
  WriteRecord(stem + ".result.brevane.csv", record);
  return identical && genes_identical;
}

// Yields "unknown" where /proc/cpuinfo does not exist, since the loop then reads no line. On Linux
// the first "model name" line decides.
std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? "" : line.substr(start);
      }
    }
  return "unknown";
}

// The row position stands for the gene: element 0 is gene 1, and the gene column is ignored. A
// missing file gives an empty vector, and the comparison loops in PrintReport then do nothing.
std::vector<int> ReadCounts(const std::string& path) {
  std::vector<int> counts;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::size_t comma = line.find(',');
    if (comma != std::string::npos) counts.push_back(std::atoi(line.c_str() + comma + 1));
  }
  return counts;
}

std::vector<int> ReadBestPoints(const std::string& path) {
  std::vector<int> points;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string experiment, point;
    std::getline(fields, experiment, ',');
    std::getline(fields, point, ',');
    // Takes the second column; the error behind it is ignored. As with the counts, the row
    // position stands for the experiment.
    points.push_back(std::atoi(point.c_str()));
  }
  return points;
}

// A missing key becomes NaN, which passes through the ratios and is printed as nan, so one absent
// result does not stop the table. Comparisons with NaN are false, so the test of short_paths adds
// no remark when that key is absent.
double Value(const Record& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? std::nan("") : std::atof(found->second.c_str());
}

std::string Text(const Record& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? "?" : found->second;
}

}  // namespace

// Returns 0 when all forms agree, 1 when a data set showed a difference and 2 when a file could
// not be read. The last ends the run at once, while a disagreement lets the remaining data sets go
// on.
int RunDriverComparison(const std::string& dir, const std::vector<std::string>& only) {
  std::printf(
      "Drivers on real and synthetic data: %d experiments, %d grid points, k = %d, "
      "tolerance %g, %d hardware threads\n",
      kExperiments, kGammas, kFolds, kTolerance, Threads());
  std::printf("exp kernel: %s\n", brevane::exp_kernel_name(brevane::active_exp_kernel()));
  bool all_identical = true;
  for (const DataSetInfo& info : kDataSets) {
    // An empty list selects all data sets. Names in `only` that are not in the table match nothing
    // and are passed over without a message.
    if (!only.empty() && std::find(only.begin(), only.end(), info.name) == only.end()) continue;
    DataSet data;
    const std::string path = dir + "/" + info.name + ".bin";
    if (std::strcmp(info.name, "synthetic") == 0) {
      data = Synthetic();
      // Written although this program does not read it back here, so that the R side can work on
      // the same values.
      WriteDataSet(path, data);
    } else if (!ReadDataSet(path, &data)) {
      std::fprintf(stderr, "bench: cannot read %s (run bench/export_data.R)\n", path.c_str());
      return 2;
    }
    // Compare stands to the left of && so that it runs even after an earlier disagreement. The
    // other order would skip the remaining data sets and their result files.
    all_identical = Compare(dir, info, data) && all_identical;
  }
  if (!all_identical) {
    std::fprintf(stderr, "bench: the forms disagree; see the lines marked NO above\n");
    return 1;
  }
  return 0;
}

int WriteSyntheticSet(const std::string& dir) {
  WriteDataSet(dir + "/synthetic.bin", Synthetic());
  return 0;
}

// The data set `name`: the synthetic one made here, any other read from
// dir/name.bin (false, and said on stderr, when it cannot be read).
bool LoadNamedSet(const std::string& dir, const std::string& name, DataSet* data) {
  // The name is tested before any file access, so the synthetic set needs no synthetic.bin in the
  // directory.
  if (name == "synthetic") {
    *data = Synthetic();
    return true;
  }
  if (ReadDataSet(dir + "/" + name + ".bin", data)) return true;
  std::fprintf(stderr, "bench: cannot read %s/%s.bin\n", dir.c_str(), name.c_str());
  return false;
}

// A data set as a problem: rows in the exact mode; in the default (centred)
// mode the values laid out as R lays out a matrix, gene after gene, which is
// how the R package hands them over (the screen then frames its columns as
// it reads them). The problem points into the data and into gene_major.
struct BenchProblem {
  // Empty in the exact mode. Otherwise the problem holds a pointer into this vector's buffer:
  // moving the struct keeps that pointer valid, but a copy's problem would still point into the
  // original.
  std::vector<double> gene_major;
  // Points at the rows and labels of the DataSet as well, so the data set must outlive this
  // struct.
  brevane::Problem problem;
};

BenchProblem MakeBenchProblem(const DataSet& data, bool as_r_hands_it) {
  BenchProblem made;
  made.problem = {data.nsamples, data.ngenes, data.X.rows(), data.labels.data()};
  if (!as_r_hands_it) return made;
  // The factors are widened before the multiplication so that the product is formed in size_t and
  // not in int.
  made.gene_major.reserve(static_cast<std::size_t>(data.nsamples) *
                          static_cast<std::size_t>(data.ngenes));
  // Sample s of gene g lands at (g - 1) * nsamples + (s - 1); with 128 samples, sample 3 of gene 2
  // is at 130. Swapping the loops would give the row-major order instead.
  for (int g = 1; g <= data.ngenes; ++g)
    for (int s = 1; s <= data.nsamples; ++s) made.gene_major.push_back(data.X[s][g]);
  // The row pointer is null here and the values are passed through the last member. The address is
  // taken after the final push_back, when the buffer no longer moves.
  made.problem = {data.nsamples, data.ngenes, nullptr, data.labels.data(), made.gene_major.data()};
  return made;
}

int RunFindCounts(const std::string& dir, const std::string& name, int threads, bool literal) {
  DataSet data;
  if (!LoadNamedSet(dir, name, &data)) return 2;
  brevane::CrossValidation cv = JobSettings(data);
  cv.threads = threads;
  // The presence of the variable decides, not its value: setting it to 0 or to nothing turns
  // centring on as well. Standardizing takes effect only together with centring.
  cv.frame.center = std::getenv("BREVANE_BENCH_CENTER") != nullptr;
  cv.frame.standardize = cv.frame.center && std::getenv("BREVANE_BENCH_STANDARDIZE") != nullptr;
  const BenchProblem bench_problem = MakeBenchProblem(data, cv.frame.center);
  const brevane::Problem& problem = bench_problem.problem;
  QuietRun quiet;
  std::printf("exp kernel: %s\n", brevane::exp_kernel_name(brevane::active_exp_kernel()));
  // Read after the data are loaded and laid out, so neither is part of the time. The job runs
  // once, without the repetitions of Seconds, which keeps a profile down to a single run.
  const double start = Now();
  if (literal) {
    // Takes just the grid from cv. The thread count and the centring settings do not reach the
    // literal form, which fits the raw rows on one thread.
    const LiteralRun run = RunLiteral(data, brevane::gamma_grid(cv));
    std::printf("%s literal: %d experiments, %.3f s\n", name.c_str(), run.experiments,
                Now() - start);
  } else {
    const brevane::CountsResult counts = brevane::find_counts(problem, cv, quiet);
    const double seconds = Now() - start;
    std::printf(
        "%s findcounts, %d threads: %.3f s, %lld coordinate steps, %lld exp calls, "
        "%.0f ns/step (wall)\n",
        name.c_str(), threads, seconds, counts.coordinate_steps, counts.exp_calls,
        1e9 * seconds / static_cast<double>(counts.coordinate_steps));
    // Optional second phase with the same settings, started from the ranking just computed and
    // timed by its own clock.
    if (std::getenv("BREVANE_BENCH_FINDGENES") != nullptr) {
      const double genes_start = Now();
      const brevane::GenesResult genes =
          brevane::find_genes(problem, cv, kMaxGenes, counts.ranking, quiet);
      const double genes_seconds = Now() - genes_start;
      std::printf(
          "%s findgenes, %d threads: %.3f s, %lld coordinate steps, %lld exp calls, "
          "%.0f ns/step (wall)\n",
          name.c_str(), threads, genes_seconds, genes.coordinate_steps, genes.exp_calls,
          1e9 * genes_seconds / static_cast<double>(genes.coordinate_steps));
    }
  }
  return 0;
}

bool MeasureStepCost(const std::string& dir, const std::string& name, StepCost* cost) {
  DataSet data;
  if (!LoadNamedSet(dir, name, &data)) return false;
  brevane::Problem problem{data.nsamples, data.ngenes, data.X.rows(), data.labels.data()};
  brevane::CrossValidation cv = JobSettings(data);
  cv.threads = 1;
  // Two experiments keep the measurement short. The result is a cost per step, so the job need not
  // be the full one.
  cv.nexperiments = 2;
  QuietRun quiet;
  brevane::CountsResult counts;
  brevane::GenesResult genes;
  // Has to run before the find_genes timing, which starts from counts.ranking. If Seconds repeats
  // the job, the ranking of the last repetition is used.
  const double counts_s = Seconds([&] { counts = brevane::find_counts(problem, cv, quiet); });
  const double genes_s =
      Seconds([&] { genes = brevane::find_genes(problem, cv, kMaxGenes, counts.ranking, quiet); });
  cost->counts_ns = 1e9 * counts_s / static_cast<double>(counts.coordinate_steps);
  cost->genes_ns = 1e9 * genes_s / static_cast<double>(genes.coordinate_steps);
  // Integer rounding of nsamples * 4/5 to the nearest whole number, with kFolds / 2 = 2 added
  // before the division: 128 samples give 514 / 5 = 102 and 72 give 290 / 5 = 58.
  cost->ntrain = (data.nsamples * (kFolds - 1) + kFolds / 2) / kFolds;
  return true;
}

// Runs run(cpu) with the calling thread pinned to each core it may use, in
// turn, and restores its cores (Linux; false elsewhere or when the cores
// cannot be read). A pool's worker inherits the calling thread's core.
bool OnEachAllowedCore(const std::function<void(int cpu)>& run) {
#ifdef __linux__
  // Process id 0 means the calling thread. Its original set is kept for two purposes: it limits
  // the loop to cores this thread may use, and it is put back at the end so that later timings are
  // not confined to the last core.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // A core that refuses the pinning is skipped without calling run, so the caller can get fewer
    // measurements than there are allowed cores, or none.
    if (sched_setaffinity(0, sizeof one, &one) == 0) run(cpu);
  }
  sched_setaffinity(0, sizeof allowed, &allowed);
  return true;
#else
  (void)run;
  return false;
#endif
}

// The one-thread job pinned to each core in turn (Linux): on a host whose
// cores run at different speeds, the fastest core's time overstates what
// the cores together can do. Their combined rate (the sum of each core's
// jobs per second) gives the time a perfect split of the job would take on
// `threads` of them, the fastest first.
void OneThreadOnEachCore(const brevane::Problem& problem, const brevane::CrossValidation& cv,
                         const std::vector<brevane::RankingRow>& ranking, int threads,
                         double threads_seconds) {
  // Expects cv.threads to be 1 already, as RunFindGenes sets it. With more threads the times would
  // not describe a single core.
  QuietRun quiet;
  std::vector<double> times;
  std::string listing;
  OnEachAllowedCore([&](int cpu) {
    const double start = Now();
    brevane::find_genes(problem, cv, kMaxGenes, ranking, quiet);
    times.push_back(Now() - start);
    char entry[32];
    std::snprintf(entry, sizeof entry, " %d:%.3f", cpu, times.back());
    listing += entry;
  });
  // Without pinned runs, as on systems other than Linux, there is nothing to report, and the
  // front() and back() calls below need at least one time.
  if (times.empty()) return;
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  // Rates add up where times do not. Cores that need 2 s and 4 s do 0.5 + 0.25 = 0.75 jobs per
  // second together, so a perfect split takes 1.33 s. The minimum keeps the loop within the
  // measured cores when more threads than cores were asked for.
  double rate = 0.0;
  for (int c = 0; c < std::min(threads, static_cast<int>(sorted.size())); ++c)
    rate += 1.0 / sorted[c];
  std::printf("  1 thread on each core (s):%s\n", listing.c_str());
  std::printf(
      "  cores: fastest %.4f s, median %.4f s, slowest %.4f s; %d of them together: %.4f s "
      "for a perfect split; the %d-thread run took %.4f s (%.0f%% of that rate, %.2f x the "
      "median core)\n",
      sorted.front(), sorted[sorted.size() / 2], sorted.back(), threads, 1.0 / rate, threads,
      threads_seconds, 100.0 / rate / threads_seconds, sorted[sorted.size() / 2] / threads_seconds);
}

// What this host gives an ideally parallel job: a loop of exp and
// multiply-adds over a small private array, with no shared data and no
// synchronisation. It runs alone on each core in turn (Linux; else three
// times unpinned), and then on `threads` threads at once, each running the
// whole loop. The threads' combined rate over the fastest core's is the
// speed-up a perfect split of that loop gets: on a host whose cores slow
// down when all are busy (shared physical cores, clocks, other tenants) it
// falls short of `threads`. A job with another mix of arithmetic and memory
// traffic slows down by another amount, so this is a yardstick for the
// host, not a bound.
double PrivateLoop(long rounds) {
  // 1024 doubles are 8 KiB, little enough to stay in a core's own cache, and the vector is local
  // to the call, so threads running this loop share no data.
  std::vector<double> values(1024);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.001 * static_cast<double>(i);
  double sum = 0.0;
  for (long r = 0; r < rounds; ++r)
    for (double& v : values) {
      sum += std::exp(-v) * v;
      // Pulls each value towards 1, the fixed point of this update. Starting between 0 and 1.023,
      // the values stay in that range however many rounds are run, so exp keeps getting ordinary
      // arguments.
      v = v * 0.999 + 0.001;
    }
  return sum;
}

double HostCeiling(int threads, double seconds) {
  // Adding the sums to a volatile variable makes the loops' results count as used, so the compiler
  // cannot drop the work that is being timed.
  volatile double sink = 0.0;
  const double calibrate_start = Now();
  sink = sink + PrivateLoop(100);
  // Time of one round, estimated from 100. The lower limit avoids a division by zero on a coarse
  // clock. At 2 microseconds a round, a target of 0.5 s gives 250000 rounds.
  const double per_round = std::max(1e-9, (Now() - calibrate_start) / 100.0);
  const long rounds = std::max(1L, static_cast<long>(seconds / per_round));
  double fastest = 1e300;
  auto time_alone = [&] {
    const double start = Now();
    sink = sink + PrivateLoop(rounds);
    fastest = std::min(fastest, Now() - start);
  };
  OnEachAllowedCore([&](int) { time_alone(); });
  // 1e300 is the starting mark and means that no pinned run took place. The loop is then timed
  // three times on whatever core the system picks.
  if (fastest == 1e300)
    for (int r = 0; r < 3; ++r) time_alone();
  double best_rate = 0.0;
  for (int r = 0; r < 3; ++r) {
    // Sized before the threads start, so the elements do not move while the threads write. Each
    // thread stores into its own slot, and the slots are read after join, which is why no lock is
    // needed.
    std::vector<double> times(static_cast<std::size_t>(threads));
    std::vector<double> sums(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&times, &sums, rounds, t] {
        const double start = Now();
        sums[static_cast<std::size_t>(t)] = PrivateLoop(rounds);
        times[static_cast<std::size_t>(t)] = Now() - start;
      });
    for (std::thread& thread : pool) thread.join();
    double rate = 0.0;
    for (int t = 0; t < threads; ++t) {
      // Every thread does the whole loop, so 1 / time is its rate in loops per second. Four
      // threads at 1.25 s each give 3.2; with a fastest single run of 1 s the function returns 3.2
      // instead of the ideal 4. The best of three rounds counts, to damp disturbances.
      rate += 1.0 / times[static_cast<std::size_t>(t)];
      sink = sink + sums[static_cast<std::size_t>(t)];
    }
    best_rate = std::max(best_rate, rate);
  }
  return best_rate * fastest;
}

int RunFindGenes(const std::string& dir, const std::string& name,
                 const std::vector<int>& thread_counts) {
  DataSet data;
  if (!LoadNamedSet(dir, name, &data)) return 2;
  brevane::CrossValidation cv = JobSettings(data);
  // The ranking is prepared on all threads and is not timed. The thread counts under test are set
  // in the loop below.
  cv.threads = Threads();
  // The R package's default mode centres every gene.
  cv.frame.center = std::getenv("BREVANE_BENCH_CENTER") != nullptr;
  cv.frame.standardize = cv.frame.center && std::getenv("BREVANE_BENCH_STANDARDIZE") != nullptr;
  const BenchProblem bench_problem = MakeBenchProblem(data, cv.frame.center);
  const brevane::Problem& problem = bench_problem.problem;
  QuietRun quiet;
  const brevane::CountsResult counts = brevane::find_counts(problem, cv, quiet);
  std::printf("%s findgenes, %s mode, fastest of 3 runs per thread count:\n", name.c_str(),
              cv.frame.center ? "centred (default)" : "exact");
  brevane::GenesResult first;
  double first_seconds = 0.0, last_seconds = 0.0;
  for (std::size_t i = 0; i < thread_counts.size(); ++i) {
    cv.threads = thread_counts[i];
    brevane::GenesResult genes;
    // The minimum of three runs is kept, unlike the median in Seconds, while `genes` holds the
    // result of the last run.
    double seconds = 1e300;
    for (int r = 0; r < 3; ++r) {
      const double start = Now();
      genes = brevane::find_genes(problem, cv, kMaxGenes, counts.ranking, quiet);
      seconds = std::min(seconds, Now() - start);
    }
    // The first thread count is the baseline for both the speed-up and the identity test, so its
    // own line shows 1.00 x. List 1 first to read the column as a speed-up over one thread.
    if (i == 0) {
      first = genes;
      first_seconds = seconds;
    }
    std::printf(
        "  %2d threads: %8.4f s (%5.2f x the first), %zu steps, best %d genes, "
        "%lld coordinate steps, identical: %s\n",
        cv.threads, seconds, first_seconds / seconds, genes.steps.size(), genes.best_step,
        genes.coordinate_steps, SameGenes(first, genes) ? "yes" : "NO");
    std::fflush(stdout);
    last_seconds = seconds;
  }
  // Compares the last thread count with the first. If 1.5 s fall to 0.5 s, the speed-up is 3.0;
  // with a host ceiling of 6.0 on 8 threads, the loop gets 75% of the thread count and findgenes
  // 50% of the loop's gain.
  if (thread_counts.size() > 1) {
    const int threads = thread_counts.back();
    const double ceiling = HostCeiling(threads, first_seconds);
    const double speedup = first_seconds / last_seconds;
    std::printf(
        "  an ideally parallel loop of the same length, %d threads over the fastest core: "
        "%.2f x (%.0f%% of the thread count); findgenes reached %.2f x, %.0f%% of that\n",
        threads, ceiling, 100.0 * ceiling / threads, speedup, 100.0 * speedup / ceiling);
    // OneThreadOnEachCore passes cv on unchanged, and it still holds the last thread count of the
    // loop.
    cv.threads = 1;
    OneThreadOnEachCore(problem, cv, counts.ranking, threads, last_seconds);
  }
  return 0;
}

// Works from the files in dir and runs no fits. A missing result drops its row or leaves nan in
// it, and the return value becomes 1 after all tables have been printed.
int PrintReport(const std::string& dir) {
  std::printf("\nMachine: %d hardware threads (nproc), %s\n", Threads(), CpuModel().c_str());
  std::printf(
      "findcounts, %d experiments x %d folds x %d grid points, tolerance %g; "
      "findgenes to %d genes\n",
      kExperiments, kFolds, kGammas, kTolerance, kMaxGenes);
  std::printf("%-16s %10s %10s %10s %10s %9s %9s %9s %9s %9s %9s  %s\n", "data set", "literal s",
              "1 thr s", "N thr s", "glmnet s", "lit/1thr", "1/N thr", "glm/1thr", "fg 1 s",
              "fg N s", "fg 1/N", "identical");
  bool complete = true;
  std::vector<std::string> notes;
  for (const DataSetInfo& info : kDataSets) {
    Record ours, peer;
    if (!ReadRecord(dir + "/" + info.name + ".result.brevane.csv", &ours)) {
      complete = false;
      continue;
    }
    // The glmnet record is optional: without it the row is still printed, with nan in the columns
    // that depend on it.
    const bool have_peer = ReadRecord(dir + "/" + info.name + ".result.glmnet.csv", &peer);
    const double literal_s = Value(ours, "literal_s");
    const int literal_experiments = static_cast<int>(Value(ours, "literal_experiments"));
    const double same_job_s = Value(ours, "brevane_same_job_s");
    const double one_s = Value(ours, "brevane_1_s"), all_s = Value(ours, "brevane_n_s");
    const double glmnet_s = have_peer ? Value(peer, "seconds") : std::nan("");
    // A literal run of fewer experiments is scaled to the whole job for the
    // column and compared with Brevane's run of the same experiments.
    const double literal_job_s = literal_s * kExperiments / literal_experiments;
    // Three experiments in 60 s appear as 200.0*, the star marking a scaled value. The lit/1thr
    // column does not use the scaled time but divides the measured 60 s by Brevane's time for the
    // same three experiments.
    char literal_text[24];
    std::snprintf(literal_text, sizeof literal_text,
                  literal_experiments == kExperiments ? "%.2f" : "%.1f*", literal_job_s);
    std::printf("%-16s %10s %10.3f %10.3f %10.2f %8.1fx %8.1fx %8.1fx %9.2f %9.2f %8.1fx  %s\n",
                Text(ours, "title").c_str(), literal_text, one_s, all_s, glmnet_s,
                literal_s / same_job_s, one_s / all_s, glmnet_s / one_s,
                Value(ours, "findgenes_1_s"), Value(ours, "findgenes_n_s"),
                Value(ours, "findgenes_1_s") / Value(ours, "findgenes_n_s"),
                (Text(ours, "identical") + "/" + Text(ours, "findgenes_identical")).c_str());
    char note[256];
    if (literal_experiments < kExperiments) {
      std::snprintf(note, sizeof note,
                    "%s: literal form ran %d of %d experiments (%.1f s), scaled by %d/%d in the "
                    "column; lit/1thr compares it with Brevane's %.3f s for the same %d",
                    Text(ours, "title").c_str(), literal_experiments, kExperiments, literal_s,
                    kExperiments, literal_experiments, same_job_s, literal_experiments);
      notes.push_back(note);
    }
    if (have_peer) {
      const std::vector<int> a = ReadCounts(dir + "/" + info.name + ".counts.brevane.csv");
      const std::vector<int> b = ReadCounts(dir + "/" + info.name + ".counts.glmnet.csv");
      const std::vector<int> pa = ReadBestPoints(dir + "/" + info.name + ".best.brevane.csv");
      const std::vector<int> pb = ReadBestPoints(dir + "/" + info.name + ".best.glmnet.csv");
      int in_a = 0, in_b = 0, both = 0, same_count = 0, largest_gap = 0, same_best = 0;
      // The loop stops at the shorter list, so a missing or shorter count file cannot lead to
      // reading past the end.
      for (std::size_t g = 0; g < a.size() && g < b.size(); ++g) {
        in_a += a[g] > 0, in_b += b[g] > 0, both += a[g] > 0 && b[g] > 0;
        // Genes that neither side selected are left out. They would all agree at 0 and, being the
        // bulk of the genes, hide how well the selected ones match. Counts of 7 and 5 add a gap of
        // 2; 0 and 3 add a gap of 3.
        if (a[g] > 0 || b[g] > 0) {
          same_count += a[g] == b[g];
          largest_gap = std::max(largest_gap, std::abs(a[g] - b[g]));
        }
      }
      for (std::size_t e = 0; e < pa.size() && e < pb.size(); ++e) same_best += pa[e] == pb[e];
      std::snprintf(note, sizeof note,
                    "%s vs glmnet: genes selected %d / %d, by both %d, same count %d (largest "
                    "gap %d); same best grid point in %d of %zu experiments%s",
                    Text(ours, "title").c_str(), in_a, in_b, both, same_count, largest_gap,
                    same_best, pa.size(),
                    Value(peer, "short_paths") > 0 ? "; SOME glmnet PATHS ENDED SHORT" : "");
      notes.push_back(note);
    } else {
      complete = false;
    }
  }
  std::printf(
      "  N = %d threads; glmnet single-threaded (thresh 1e-7, its default); fg = "
      "findgenes; identical = findcounts (literal, 1, N) / findgenes (1, N)\n",
      Threads());
  for (const std::string& note : notes) std::printf("  %s\n", note.c_str());

  std::printf(
      "\nWork (1 thread): exp calls, coordinate steps, time per coordinate step "
      "(exp kernel: %s)\n",
      brevane::exp_kernel_name(brevane::active_exp_kernel()));
  std::printf("%-16s %14s %12s %10s %10s %10s %14s %12s %10s\n", "data set", "fc exp calls",
              "fc steps", "lit ns", "1 thr ns", "N thr ns", "fg exp calls", "fg steps", "fg ns");
  // The records are read again for this table. Data sets without a result were already noted as
  // missing by the first table, so they are passed over here.
  for (const DataSetInfo& info : kDataSets) {
    Record ours;
    if (!ReadRecord(dir + "/" + info.name + ".result.brevane.csv", &ours)) continue;
    const double steps = Value(ours, "coordinate_steps");
    const double fg_steps = Value(ours, "findgenes_coordinate_steps");
    std::printf("%-16s %14.0f %12.0f %10.1f %10.1f %10.1f %14.0f %12.0f %10.1f\n",
                Text(ours, "title").c_str(), Value(ours, "exp_calls"), steps,
                Value(ours, "literal_s") / Value(ours, "same_job_coordinate_steps") * 1e9,
                Value(ours, "brevane_1_s") / steps * 1e9, Value(ours, "brevane_n_s") / steps * 1e9,
                Value(ours, "findgenes_exp_calls"), fg_steps,
                Value(ours, "findgenes_1_s") / fg_steps * 1e9);
  }

  std::printf(
      "\nfindgenes against glmnet's forward selection (same steps, splits, grid and "
      "stop rule; glmnet on one core)\n");
  std::printf("%-16s %9s %9s %11s %10s %9s %12s %12s\n", "data set", "fg 1 s", "fg N s",
              "fg N step s", "glmnet s", "glm/1thr", "stop (b/g)", "best (b/g)");
  for (const DataSetInfo& info : kDataSets) {
    Record ours, peer;
    if (!ReadRecord(dir + "/" + info.name + ".result.brevane.csv", &ours)) continue;
    const bool have_peer = ReadRecord(dir + "/" + info.name + ".fg.glmnet.csv", &peer);
    // The forward selection has its own glmnet file, so a report can be incomplete here although
    // the first table was full. The steps of an absent peer are shown as a question mark.
    complete = complete && have_peer;
    const double glmnet_s = have_peer ? Value(peer, "seconds") : std::nan("");
    const std::string stops = Text(ours, "findgenes_stop_step") + "/" + Text(peer, "stop_step");
    const std::string bests = Text(ours, "findgenes_best_step") + "/" + Text(peer, "best_step");
    std::printf("%-16s %9.2f %9.2f %11.2f %10.2f %8.3fx %12s %12s\n", Text(ours, "title").c_str(),
                Value(ours, "findgenes_1_s"), Value(ours, "findgenes_n_s"),
                Value(ours, "findgenes_stepwise_n_s"), glmnet_s,
                glmnet_s / Value(ours, "findgenes_1_s"), stops.c_str(), bests.c_str());
  }
  std::printf(
      "  fg N step = findgenes on N threads one step after another (steps_ahead off); "
      "stop and best step: Brevane / glmnet (0: no stop)\n");

  std::printf("\nSpeed-up over one thread (wall time), findcounts (fc) and findgenes (fg)\n");
  // The columns follow the hardware threads of the machine printing the report. Points that were
  // not timed, for instance when the results come from a machine with another thread count, appear
  // as nan.
  const std::vector<int> curve = CurveThreads(Threads());
  std::printf("%-16s", "data set");
  for (int t : curve) std::printf("   fc %2d  fg %2d", t, t);
  std::printf("\n");
  for (const DataSetInfo& info : kDataSets) {
    Record ours;
    if (!ReadRecord(dir + "/" + info.name + ".result.brevane.csv", &ours)) continue;
    std::printf("%-16s", Text(ours, "title").c_str());
    const double fc_one = Value(ours, "curve_fc_1"), fg_one = Value(ours, "curve_fg_1");
    for (int t : curve) {
      const std::string at = std::to_string(t);
      std::printf("  %5.2fx %5.2fx", fc_one / Value(ours, ("curve_fc_" + at).c_str()),
                  fg_one / Value(ours, ("curve_fg_" + at).c_str()));
    }
    std::printf("\n");
  }
  if (!complete) std::printf("  (some results are missing)\n");
  return complete ? 0 : 1;
}

}  // namespace bench
