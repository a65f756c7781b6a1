// Held-out validation: decision values of the test samples and the number
// whose sign disagrees with their class. A decision value of exactly 0 (or
// NaN) is never counted as an error.
#include "brevane.h"
#include "trainer/trainer.h"

namespace brevane {

double validate(int nsamples, int ntrain, int ngenes, const double* const* X, const int* y,
                const int* test, const double* weights, double bias, double* decision) {
  const int ntest = nsamples - ntrain;
  if (ntest < 1) return 0.0;
  double misclassified = 0.0;
  for (int i = 1; i <= ntest; ++i) {
    const int s = test[i];
    const double* row = X[s];
    const double value = decision_value(
        ngenes, [&](int t) { return weights[t + 1] * row[t + 1]; }, bias);
    decision[i] = value;
    if (is_misclassified(y[s], value)) misclassified += 1.0;
  }
  return misclassified;
}

namespace {

// Calls visit(s, value) for each sample s of the test list, in its order,
// with its decision value from the genes with a nonzero weight alone.
template <class Visit>
void ForEachHeldOutValue(int nsamples, int ntrain, const double* const* X, const int* test,
                         const double* weights, double bias, const std::vector<int>& genes,
                         Visit visit) {
  const int ntest = nsamples - ntrain;
  const int* model = genes.data();
  for (int i = 1; i <= ntest; ++i) {
    const int s = test[i];
    const double* row = X[s];
    visit(s, decision_value(
                 static_cast<int>(genes.size()),
                 [&](int t) { return weights[model[t]] * row[model[t]]; }, bias));
  }
}

}  // namespace

double count_misclassified(int nsamples, int ntrain, const double* const* X, const int* y,
                           const int* test, const double* weights, double bias,
                           const std::vector<int>& genes) {
  double misclassified = 0.0;
  ForEachHeldOutValue(nsamples, ntrain, X, test, weights, bias, genes, [&](int s, double value) {
    if (is_misclassified(y[s], value)) misclassified += 1.0;
  });
  return misclassified;
}

double heldout_deviance(int nsamples, int ntrain, const double* const* X, const int* y,
                        const int* test, const double* weights, double bias,
                        const std::vector<int>& genes) {
  double deviance = 0.0;
  ForEachHeldOutValue(nsamples, ntrain, X, test, weights, bias, genes,
                      [&](int s, double value) { deviance += sample_deviance(y[s], value); });
  return deviance;
}

double heldout_deviance(int nsamples, int ntrain, const int* y, const int* test,
                        const double* decision) {
  const int ntest = nsamples - ntrain;
  double deviance = 0.0;
  for (int i = 1; i <= ntest; ++i) deviance += sample_deviance(y[test[i]], decision[i]);
  return deviance;
}

}  // namespace brevane

extern "C" BREVANE_API double LogregValidate(int nsamples, int ntrain, int ngenes, double** X,
                                             int* y, int* train, int* test, double* weights,
                                             int* active, double* xi, double* bias, double gamma,
                                             double* decision) {
  (void)train, (void)active, (void)xi, (void)gamma;  // part of the interface, not needed
  return brevane::validate(nsamples, ntrain, ngenes, X, y, test, weights, *bias, decision);
}
