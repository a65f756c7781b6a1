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
    double value = 0.0;
    for (int g = 1; g <= ngenes; ++g) value += weights[g] * row[g];
    value = value - bias;
    decision[i] = value;
    if ((y[s] >= 1 && value < 0.0) || (y[s] <= 0 && value > 0.0)) misclassified += 1.0;
  }
  return misclassified;
}

double count_misclassified(int nsamples, int ntrain, const double* const* X, const int* y,
                           const int* test, const double* weights, double bias,
                           const std::vector<int>& genes) {
  const int ntest = nsamples - ntrain;
  double misclassified = 0.0;
  for (int i = 1; i <= ntest; ++i) {
    const int s = test[i];
    const double* row = X[s];
    double value = 0.0;
    for (int g : genes) value += weights[g] * row[g];
    value = value - bias;
    if ((y[s] >= 1 && value < 0.0) || (y[s] <= 0 && value > 0.0)) misclassified += 1.0;
  }
  return misclassified;
}

}  // namespace brevane

extern "C" BREVANE_API double LogregValidate(int nsamples, int ntrain, int ngenes, double** X,
                                             int* y, int* train, int* test, double* weights,
                                             int* active, double* xi, double* bias, double gamma,
                                             double* decision) {
  (void)train, (void)active, (void)xi, (void)gamma;  // part of the interface, not needed
  return brevane::validate(nsamples, ntrain, ngenes, X, y, test, weights, *bias, decision);
}
