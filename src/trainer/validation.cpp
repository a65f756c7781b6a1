// Held-out validation: decision values of the test samples and the number
// whose sign disagrees with their class. A decision value of exactly 0 (or
// NaN) is never counted as an error.
#include "brevane.h"
#include "trainer/trainer.h"

namespace brevane {

namespace {

// The covariates' term of sample s: covariate c's weight times its value.
struct CovariateTerms {
  const TestSet& set;
  const double* weights;
  int s;
  double operator()(int c) const { return weights[c] * set.covariates[c][s]; }
};

// Both the weights and the set's covariates must be present; if either is null the count is 0, so
// the covariates add no terms and neither pointer needs to be valid.
int CovariatesIn(const TestSet& set, const double* covariate_weights) {
  return covariate_weights && set.covariates ? set.ncovariates : 0;
}

}  // namespace

namespace {

// validate() with gene g's weight from weight_of.start() and weight_of(g),
// asked for g = 1..ngenes in ascending order once per sample.
template <class WeightOf>
double ValidateWith(const TestSet& set, WeightOf weight_of, double bias, double* decision,
                    const double* covariate_weights) {
  // With no test samples the result is 0 and decision is left untouched.
  if (set.ntest < 1) return 0.0;
  const int ncovariates = CovariatesIn(set, covariate_weights);
  double misclassified = 0.0;
  for (int i = 1; i <= set.ntest; ++i) {
    const int s = set.test[i];
    const double* row = set.X[s];
    weight_of.start();
    // The term index t counts from 0, while the weights and the rows of X are 1-based, hence t +
    // 1: t = 0 asks for gene 1.
    const double value = decision_value(
        set.ngenes, [&](int t) { return weight_of(t + 1) * row[t + 1]; }, ncovariates,
        CovariateTerms{set, covariate_weights, s}, bias);
    // Stored by position in the test list, not by sample number: if test[1] is 40, the value of
    // sample 40 goes to decision[1].
    decision[i] = value;
    if (is_misclassified(set.y[s], value)) misclassified += 1.0;
  }
  return misclassified;
}

// Reads a 1-based array with one weight per gene. A lookup depends on g alone, so there is nothing
// to rewind between samples.
struct DenseWeightOf {
  const double* weights;
  void start() {}
  double operator()(int g) const { return weights[g]; }
};

// The compact weights walked alongside the ascending genes.
struct CompactWeightOf {
  const CompactWeights& weights;
  // Position in genes() of the first entry not yet passed. It only moves forward within a sample,
  // which is why the genes must be asked for in ascending order. With genes {3, 7}, g = 3 returns
  // values()[0], g = 4 moves next to 1 and returns 0.0, and g = 7 returns values()[1].
  std::size_t next = 0;
  // Without this rewind the next sample would start where the last one stopped and read 0.0 for
  // the genes already passed.
  void start() { next = 0; }
  double operator()(int g) {
    const std::vector<int>& genes = weights.genes();
    while (next < genes.size() && genes[next] < g) ++next;
    return next < genes.size() && genes[next] == g ? weights.values()[next] : 0.0;
  }
};

}  // namespace

double validate(const TestSet& set, const double* weights, double bias, double* decision,
                const double* covariate_weights) {
  return ValidateWith(set, DenseWeightOf{weights}, bias, decision, covariate_weights);
}

double validate(const TestSet& set, const CompactWeights& weights, double bias, double* decision,
                const double* covariate_weights) {
  return ValidateWith(set, CompactWeightOf{weights}, bias, decision, covariate_weights);
}

namespace {

// Calls visit(s, value) for each sample s of the test list, in its order,
// with its decision value from the genes with a nonzero weight alone.
// weight(t) is the weight of genes[t].
template <class Weight, class Visit>
void ForEachHeldOutValue(const TestSet& set, Weight weight, double bias,
                         const std::vector<int>& genes, const double* covariate_weights,
                         Visit visit) {
  const int* model = genes.data();
  const int ncovariates = CovariatesIn(set, covariate_weights);
  for (int i = 1; i <= set.ntest; ++i) {
    const int s = set.test[i];
    const double* row = set.X[s];
    // Here t is a position in genes, and model[t] turns it into the column of X, so the cost per
    // sample follows the size of the model rather than ngenes.
    visit(s, decision_value(
                 static_cast<int>(genes.size()), [&](int t) { return weight(t) * row[model[t]]; },
                 ncovariates, CovariateTerms{set, covariate_weights, s}, bias));
  }
}

template <class Weight>
double CountMisclassified(const TestSet& set, Weight weight, double bias,
                          const std::vector<int>& genes, const double* covariate_weights) {
  double misclassified = 0.0;
  ForEachHeldOutValue(set, weight, bias, genes, covariate_weights, [&](int s, double value) {
    if (is_misclassified(set.y[s], value)) misclassified += 1.0;
  });
  return misclassified;
}

template <class Weight>
double HeldoutDeviance(const TestSet& set, Weight weight, double bias,
                       const std::vector<int>& genes, const double* covariate_weights) {
  double deviance = 0.0;
  ForEachHeldOutValue(set, weight, bias, genes, covariate_weights,
                      [&](int s, double value) { deviance += sample_deviance(set.y[s], value); });
  return deviance;
}

}  // namespace

// These weights are indexed by gene number, so position t is first mapped through genes: with
// genes {3, 7}, t = 1 reads weights[7].
double count_misclassified(const TestSet& set, const double* weights, double bias,
                           const std::vector<int>& genes, const double* covariate_weights) {
  return CountMisclassified(
      set, [&](int t) { return weights[genes[static_cast<std::size_t>(t)]]; }, bias, genes,
      covariate_weights);
}

double heldout_deviance(const TestSet& set, const double* weights, double bias,
                        const std::vector<int>& genes, const double* covariate_weights) {
  return HeldoutDeviance(
      set, [&](int t) { return weights[genes[static_cast<std::size_t>(t)]]; }, bias, genes,
      covariate_weights);
}

// These weights run parallel to genes and are 0-based: with genes {3, 7}, t = 1 reads weights[1],
// the weight of gene 7. The two vectors must therefore have the same length and order.
double count_misclassified(const TestSet& set, const std::vector<int>& genes,
                           const std::vector<double>& weights, double bias,
                           const double* covariate_weights) {
  return CountMisclassified(
      set, [&](int t) { return weights[static_cast<std::size_t>(t)]; }, bias, genes,
      covariate_weights);
}

double heldout_deviance(const TestSet& set, const std::vector<int>& genes,
                        const std::vector<double>& weights, double bias,
                        const double* covariate_weights) {
  return HeldoutDeviance(
      set, [&](int t) { return weights[static_cast<std::size_t>(t)]; }, bias, genes,
      covariate_weights);
}

// Reuses values that validate() has stored, so decision must come from the same test list in the
// same order; entry i belongs to sample test[i].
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
  // The test list's length is derived, not passed: 72 samples with 38 for training mean that test
  // and decision hold entries 1 to 34. The bias is read before the length is checked, so its
  // pointer must be valid even when no sample is held out.
  return brevane::validate({X, y, test, nsamples - ntrain, ngenes}, weights, *bias, decision);
}
