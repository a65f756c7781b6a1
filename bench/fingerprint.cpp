// A digest of what the library computes on one data set, section by
// section, so that builds for different machines (x86-64 and aarch64, each
// instruction-set path) can be compared byte for byte:
//
//   brevane_fingerprint DATA.bin [DUMP_DIR]
//
// DATA.bin is a data set as bench/export_data.R writes it. Each section
// prints one line: its name, how many values it holds and a 64-bit FNV-1a
// hash of their text. With DUMP_DIR every section's values are also written
// there, one per line (hexadecimal bits and %.17g), for diff to find the
// first that differs.
//
// The sections: libm's exp, log and log1p on fixed inputs (what the fits
// call); the C entry points findcounts and findgenes (the exact mode, their
// rankings, selections and printed text); find_counts in the exact mode and
// centred and standardized (R's default frame; error curves, model sizes,
// best gammas); find_genes in that frame scored by deviance (its error and
// deviance sums, its final model); fits on all samples in both modes; and
// the per-class sums of each gene that a host's checks and grid start from.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "brevane.h"
#include "console_double.h"
#include "data_set.h"
#include "experiments/chain.h"
#include "experiments/drivers.h"
#include "trainer/cpu_features.h"
#include "trainer/exp_kernel.h"

namespace {

constexpr int kExperiments = 10;
constexpr int kGammas = 20;
constexpr int kFolds = 5;
constexpr double kTolerance = 1e-3;
constexpr int kMaxGenes = 40;

using bench::DataSet;
using bench::GammaMax;
using bench::ReadDataSet;

// One section's values as text lines, and their hash.
class Section {
 public:
  explicit Section(std::string name) : name_(std::move(name)) {}
  void add(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    char line[64];
    std::snprintf(line, sizeof line, "%016" PRIx64 " %.17g\n", bits, value);
    append(line);
  }
  void add(long long value) {
    char line[32];
    std::snprintf(line, sizeof line, "%lld\n", value);
    append(line);
  }
  void add(int value) { add(static_cast<long long>(value)); }
  void add(const std::vector<double>& values) {
    for (double v : values) add(v);
  }
  void add(const std::vector<int>& values) {
    for (int v : values) add(v);
  }
  void add_text(const std::string& text) {
    text_ += text;
    ++count_;
  }
  void report(const std::string& dump_dir, int number) const {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text_) hash = (hash ^ c) * 0x100000001b3ULL;
    std::printf("%-44s %8lld values  %016" PRIx64 "\n", name_.c_str(), count_, hash);
    if (dump_dir.empty()) return;
    char file[32];
    std::snprintf(file, sizeof file, "/%02d.txt", number);
    std::ofstream out(dump_dir + file);
    out << name_ << "\n" << text_;
  }

 private:
  void append(const char* line) {
    text_ += line;
    ++count_;
  }
  std::string name_;
  std::string text_;
  long long count_ = 0;
};

// Fixed inputs from a fixed 64-bit generator: uniform in [low, high).
std::vector<double> Inputs(double low, double high, int count, std::uint64_t state) {
  std::vector<double> inputs;
  for (int i = 0; i < count; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    inputs.push_back(low + (high - low) * (static_cast<double>(state >> 11) * 0x1p-53));
  }
  return inputs;
}

void AddCounts(Section& section, const brevane::CountsResult& counts) {
  section.add(counts.counts);
  section.add(counts.errors);
  section.add(counts.best_grid_point);
  section.add(counts.best_gamma);
  section.add(counts.best_error);
  section.add(counts.model_sizes);
}

void AddModel(Section& section, const brevane::FinalModel& model) {
  section.add(model.genes);
  section.add(model.weights);
  section.add(model.bias);
}

class QuietRun : public brevane::RunObserver {
 public:
  bool wants_text() const override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: brevane_fingerprint DATA.bin [DUMP_DIR]\n");
    return 2;
  }
  DataSet data;
  if (!ReadDataSet(argv[1], &data)) {
    std::fprintf(stderr, "brevane_fingerprint: cannot read %s\n", argv[1]);
    return 2;
  }
  const std::string dump_dir = argc > 2 ? argv[2] : "";
  const brevane::CpuFeatures& cpu = brevane::cpu_features();
  std::printf("%s, %d x %d; kernels: %s; exp: %s\n", argv[1], data.nsamples, data.ngenes,
              cpu.avx512 ? "avx512"
              : cpu.avx2 ? "avx2"
                         : "portable",
              brevane::exp_kernel_name(brevane::active_exp_kernel()));
  std::vector<Section> sections;

  sections.emplace_back("libm exp on [-40, 40)");
  for (double x : Inputs(-40.0, 40.0, 1 << 18, 1)) sections.back().add(std::exp(x));
  sections.emplace_back("libm log on (0, 4)");
  for (double x : Inputs(0x1p-30, 4.0, 1 << 18, 2)) sections.back().add(std::log(x));
  sections.emplace_back("libm log1p on [0, 1e6)");
  for (double x : Inputs(0.0, 1e6, 1 << 18, 3)) sections.back().add(std::log1p(x));

  const int n = data.nsamples, m = data.ngenes;
  // The sums a host's grid starts from, in extended precision (the width
  // of long double is the platform's: 64 bits of mantissa on x86-64, 113
  // on aarch64 Linux, 53 on Apple silicon).
  {
    std::vector<double> gene_major;
    gene_major.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(m));
    for (int g = 1; g <= m; ++g)
      for (int s = 1; s <= n; ++s) gene_major.push_back(data.X[s][g]);
    brevane::FramedRows held(n, m);
    held.fill(gene_major.data(), false);
    const brevane::RawSummary summary = held.summary(data.labels.data());
    sections.emplace_back("class sums (extended precision)");
    sections.back().add(summary.positive);
    sections.back().add(summary.negative);
    int differ = 0;
    for (int g = 1; g <= m; ++g) {
      double positives = 0.0, negatives = 0.0;
      for (int s = 1; s <= n; ++s) (data.labels[s] == 1 ? positives : negatives) += data.X[s][g];
      differ += positives != summary.positive[static_cast<std::size_t>(g - 1)];
      differ += negatives != summary.negative[static_cast<std::size_t>(g - 1)];
    }
    std::printf("class sums: %d of %d differ from sums in double precision\n", differ, 2 * m);
  }
  const double gamma_max = GammaMax(data, kFolds), gamma_min = gamma_max / 20;
  int* labels = data.labels.data();
  double** X = data.X.rows();
  int** ranking = imatrix(1, m, 1, 2);
  for (int g = 1; g <= m; ++g) ranking[g][1] = ranking[g][2] = 0;
  findcounts(n, m, kExperiments, gamma_min, gamma_max, kGammas, kFolds, kTolerance, X, labels,
             ranking);
  sections.emplace_back("findcounts (C entry point)");
  for (int g = 1; g <= m; ++g) {
    sections.back().add(ranking[g][1]);
    sections.back().add(ranking[g][2]);
  }
  const int maxgenes = std::min(kMaxGenes, m);
  int** selected = imatrix(0, maxgenes, 1, maxgenes);
  for (int r = 0; r <= maxgenes; ++r)
    for (int c = 1; c <= maxgenes; ++c) selected[r][c] = 0;
  console_double::clear();
  findgenes(n, m, kExperiments, gamma_min, gamma_max, kGammas, kFolds, kTolerance, maxgenes, X,
            labels, ranking, selected);
  sections.emplace_back("findgenes (C entry point)");
  for (int r = 0; r <= maxgenes; ++r)
    for (int c = 1; c <= maxgenes; ++c) sections.back().add(selected[r][c]);
  sections.back().add_text(console_double::printed());
  free_imatrix(selected, 0, maxgenes, 1, maxgenes);
  free_imatrix(ranking, 1, m, 1, 2);

  const brevane::Problem problem{n, m, X, labels};
  QuietRun quiet;
  brevane::CrossValidation exact =
      brevane::cross_validation(kExperiments, gamma_min, gamma_max, kGammas, kFolds, kTolerance);
  brevane::CrossValidation framed = exact;
  framed.frame.center = framed.frame.standardize = true;
  framed.score_deviance = true;

  sections.emplace_back("find_counts, exact");
  AddCounts(sections.back(), brevane::find_counts(problem, exact, quiet));
  sections.emplace_back("find_counts, centred and standardized");
  const brevane::CountsResult counts = brevane::find_counts(problem, framed, quiet);
  AddCounts(sections.back(), counts);
  sections.emplace_back("find_genes, centred and standardized");
  const brevane::GenesResult genes =
      brevane::find_genes(problem, framed, maxgenes, counts.ranking, quiet);
  for (const std::vector<double>& sums : genes.error_sums) sections.back().add(sums);
  for (const std::vector<double>& sums : genes.deviance_sums) sections.back().add(sums);
  sections.back().add(genes.step_deviance);
  sections.back().add(genes.chosen_step);
  sections.back().add(genes.chosen_gamma);
  AddModel(sections.back(), genes.final_model);

  sections.emplace_back("fits on all samples, exact");
  for (double share : {0.5, 0.2, 0.05})
    AddModel(sections.back(), brevane::fit_all_samples(problem, share * gamma_max, kTolerance));
  sections.emplace_back("fits on all samples, centred and standardized");
  for (double share : {0.5, 0.2, 0.05})
    AddModel(sections.back(),
             brevane::fit_all_samples(problem, share * gamma_max, kTolerance, framed.frame, quiet));

  for (std::size_t i = 0; i < sections.size(); ++i)
    sections[i].report(dump_dir, static_cast<int>(i + 1));
  return 0;
}
