// Held-out validation: decision values of the test samples and the number
// whose sign disagrees with their class. A decision value of exactly 0 (or
// NaN) is never counted as an error.
#include "brevane.h"
#include "trainer/trainer.h"

namespace brevane {

double validate(const TestSet& set, const double* weights, double bias, double* decision) {
  if (set.ntest < 1) return 0.0;
  double misclassified = 0.0;
  for (int i = 1; i <= set.ntest; ++i) {
    const int s = set.test[i];
    const double* row = set.X[s];
    const double value = decision_value(
        set.ngenes, [&](int t) { return weights[t + 1] * row[t + 1]; }, bias);
    decision[i] = value;
    if (is_misclassified(set.y[s], value)) misclassified += 1.0;
  }
  return misclassified;
}

namespace {

// Calls visit(s, value) for each sample s of the test list, in its order,
// with its decision value from the genes with a nonzero weight alone.
template <class Visit>
void ForEachHeldOutValue(const TestSet& set, const double* weights, double bias,
                         const std::vector<int>& genes, Visit visit) {
  const int* model = genes.data();
  for (int i = 1; i <= set.ntest; ++i) {
    const int s = set.test[i];
    const double* row = set.X[s];
    visit(s, decision_value(
                 static_cast<int>(genes.size()),
                 [&](int t) { return weights[model[t]] * row[model[t]]; }, bias));
  }
}

}  // namespace

double count_misclassified(const TestSet& set, const double* weights, double bias,
                           const std::vector<int>& genes) {
  double misclassified = 0.0;
  ForEachHeldOutValue(set, weights, bias, genes, [&](int s, double value) {
    if (is_misclassified(set.y[s], value)) misclassified += 1.0;
  });
  return misclassified;
}

double heldout_deviance(const TestSet& set, const double* weights, double bias,
                        const std::vector<int>& genes) {
  double deviance = 0.0;
  ForEachHeldOutValue(set, weights, bias, genes,
                      [&](int s, double value) { deviance += sample_deviance(set.y[s], value); });
  return deviance;
}

double heldout_deviance(const TestSet& set, const double* decision) {
  double deviance = 0.0;
  for (int i = 1; i <= set.ntest; ++i) deviance += sample_deviance(set.y[set.test[i]], decision[i]);
  return deviance;
}

}  // namespace brevane

extern "C" BREVANE_API double LogregValidate(int nsamples, int ntrain, int ngenes, double** X,
                                             int* y, int* train, int* test, double* weights,
                                             int* active, double* xi, double* bias, double gamma,
                                             double* decision) {
  (void)train, (void)active, (void)xi, (void)gamma;  // part of the interface, not needed
  return brevane::validate({X, y, test, nsamples - ntrain, ngenes}, weights, *bias, decision);
}
