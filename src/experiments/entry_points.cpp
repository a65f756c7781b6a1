// The host's entry points: thin C wrappers over the C++ drivers. They print
// through the host's console, write the caller's result matrices, and end the
// process on a fatal condition, as the C interface promises.
#include <cstdlib>
#include <string>

#include <R_ext/Print.h>

#include "brevane.h"
#include "experiments/drivers.h"
#include "numeric/fatal.h"

namespace {

class HostConsole : public brevane::RunObserver {
 public:
  void print(const std::string& text) override { Rprintf("%s", text.c_str()); }
};

// The C interface runs on the caller's thread alone.
brevane::CrossValidation Settings(int nexperiments, double gamma_min, double gamma_max, int ngammas,
                                  int k, double tolerance) {
  return brevane::cross_validation(nexperiments, gamma_min, gamma_max, ngammas, k, tolerance, 1);
}

}  // namespace

extern "C" BREVANE_API void findcounts(int nsamples, int ngenes, int nexperiments, double gamma_min,
                                       double gamma_max, int ngammas, int k, double tolerance,
                                       double** X, int* labels, int** ranking) {
  if (k < 2) {
    REprintf("For k-fold experiments ensure that k > 1\n");
    std::exit(1);
  }
  const brevane::Problem problem{nsamples, ngenes, X, labels};
  HostConsole console;
  const brevane::CountsResult result =
      brevane::exit_on_fatal("allocation failure in dvector()", [&] {
        return brevane::find_counts(
            problem, Settings(nexperiments, gamma_min, gamma_max, ngammas, k, tolerance), console);
      });
  // The selected genes fill the last rows, ascending by count; the rows
  // before them keep what the caller put there.
  int row = ngenes - static_cast<int>(result.ranking.size());
  for (const brevane::RankingRow& gene : result.ranking) {
    ++row;
    ranking[row][1] = gene.gene;
    ranking[row][2] = gene.count;
  }
}

extern "C" BREVANE_API void findgenes(int nsamples, int ngenes, int nexperiments, double gamma_min,
                                      double gamma_max, int ngammas, int k, double tolerance,
                                      int maxgenes, double** X, int* labels, int** ranking,
                                      int** selected) {
  if (k < 2) {
    REprintf("For k-fold experiments, ensure that k > 1\n");
    std::exit(1);
  }
  const brevane::Problem problem{nsamples, ngenes, X, labels};
  std::vector<brevane::RankingRow> rows;
  for (int r = 1; r <= ngenes; ++r) rows.push_back({ranking[r][1], ranking[r][2]});
  HostConsole console;
  const brevane::GenesResult result =
      brevane::exit_on_fatal("allocation failure in dvector()", [&] {
        return brevane::find_genes(
            problem, Settings(nexperiments, gamma_min, gamma_max, ngammas, k, tolerance), maxgenes,
            rows, console);
      });
  for (std::size_t m = 0; m < result.steps.size(); ++m) {
    const std::vector<int>& genes = result.steps[m];
    for (std::size_t t = 0; t < genes.size(); ++t) selected[m][t + 1] = genes[t];
  }
  if (result.has_final_model) {
    const std::vector<int>& genes = result.final_model.genes;
    for (std::size_t t = 0; t < genes.size(); ++t) selected[result.stop_step][t + 1] = genes[t];
  }
}
