// The frame the fits run in: the exact mode reads the data as given; the
// centred frame subtracts each gene's mean over all samples of the problem,
// and the standardized frame also divides by the gene's standard deviation.
//
// The bias is not penalised, so centring moves the optimum only by a shift
// of the bias; on uncentred expression values the bias and every weight are
// strongly coupled and coordinate descent crawls. Scaling changes what the
// penalty weighs (the weights of the scaled genes), as glmnet's standardize.
// Every fit runs the same algorithm on the framed values; results go back to
// the original scale (to_original_scale), so decision values on raw data are
// right.
#pragma once

#include <cstddef>
#include <vector>

#include "numeric/framed_value.h"

namespace brevane {

struct Problem;

struct FrameSettings {
  bool center = false;       // subtract each gene's mean
  bool standardize = false;  // divide each gene by its standard deviation
};

// Per gene g (index g - 1): the fits read framed(g, X[s][g]).
struct ColumnFrame {
  bool identity = true;      // the exact mode: the values as given
  std::vector<double> mean;  // 0 where not centred
  // 1 where not scaled; 0 marks a gene the fits see as a zero column (a
  // constant gene under standardize), which never enters a model.
  std::vector<double> scale;

  double framed(int g, double value) const {
    if (identity) return value;
    const std::size_t j = static_cast<std::size_t>(g - 1);
    return framed_value(value, mean[j], scale[j]);
  }
};

// The frame of a problem, from all its samples. Means sum each gene's
// values in ascending sample order (the same bits wherever it is computed);
// the standard deviation is the population form about that mean. A gene
// whose values are all equal gets that value as its mean exactly, so its
// centred column is exactly zero; a gene with a non-finite value is left as
// it is (mean 0, scale 1). With genes, only the genes listed (1..ngenes;
// others are ignored) are framed, each exactly as in the whole frame; the
// rest keep mean 0 and scale 1 and must not be read.
ColumnFrame column_frame(const Problem& problem, const FrameSettings& settings,
                         const std::vector<int>* genes = nullptr);

// Brings a fit in the frame back to the original scale: weights[g - 1]
// becomes w / scale (0 for a zero column) and the bias becomes
// bias + sum_g mean_g w_g, summed over the genes with a nonzero weight in
// ascending g, so
// that sum_g w_g X[s][g] - bias is the fit's decision value on raw data.
void to_original_scale(const ColumnFrame& frame, std::vector<double>* weights, double* bias);

}  // namespace brevane
