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
//
// The centred frame also divides every gene by one common scale, the root
// mean square of the centred values over the whole problem, so that what the
// fits see, and so what their tolerance measures, does not depend on the
// units of the data: x * s frames to the values of x up to rounding (exactly
// for s a power of two), whatever the shift. The penalty follows: a gamma in
// the data's units is gamma / gamma_scale in the frame. The standardized
// frame is of unit scale already, and keeps a gamma_scale of 1.
#pragma once

#include <cstddef>
#include <vector>

#include "numeric/framed_value.h"

namespace brevane {

struct Problem;

// How the fits in a frame reach their optimum: the maximal-violator steps of
// the exact mode (fit_at_gamma), or Newton steps by cyclic coordinate
// descent over the model's genes (fit_at_gamma_cyclic), which reach the
// same optimum within the tolerance in less time. The exact mode always
// takes the maximal-violator steps.
enum class Solver { max_violator, cyclic };

struct FrameSettings {
  bool center = false;       // subtract each gene's mean
  bool standardize = false;  // divide each gene by its standard deviation
  Solver solver = Solver::cyclic;
};

// Per gene g (index g - 1): the fits read framed(g, X[s][g]).
struct ColumnFrame {
  bool identity = true;      // the exact mode: the values as given
  FrameSettings settings;    // what column_frame() was asked for
  std::vector<double> mean;  // 0 where not centred
  // 1 where not scaled; 0 marks a gene the fits see as a zero column (a
  // constant gene under standardize), which never enters a model. In the
  // centred frame every gene's scale is gamma_scale.
  std::vector<double> scale;
  // The common scale of the centred frame (1 in the other frames).
  double gamma_scale = 1.0;

  // Below this tolerance rounding can keep the fits in the frame from their
  // thresholds; a smaller tolerance acts as this floor (0 in the exact mode,
  // whose tolerance is taken as given).
  double tolerance_floor = 0.0;
  double fit_tolerance(double tolerance) const {
    return identity || !(tolerance < tolerance_floor) ? tolerance : tolerance_floor;
  }

  // How the fits reach their optimum (always max_violator for identity).
  Solver solver = Solver::max_violator;

  // A gamma in the data's units as the fits in the frame see it.
  double framed_gamma(double gamma) const { return identity ? gamma : gamma / gamma_scale; }
  std::vector<double> framed_grid(const std::vector<double>& grid) const;

  double framed(int g, double value) const {
    if (identity) return value;
    const std::size_t j = static_cast<std::size_t>(g - 1);
    return framed_value(value, mean[j], scale[j]);
  }
};

// The frame of a problem, from all its samples and genes. Means sum each
// gene's values in ascending sample order (the same bits wherever it is
// computed); the standard deviation is the population form about that mean.
// A gene whose values are all equal gets that value as its mean exactly, so
// its centred column is exactly zero; a gene with a non-finite value is left
// as it is (mean 0, scale 1). A run's steps, its final model and a fit of a
// gene set on the same data thus all see one frame.
// A problem whose values are framed already (Problem::framed) has its frame:
// the same settings give it back, any other throws InvalidRun. The passes
// over the values run on up to `threads` threads, a block of genes each:
// the same bits for any number.
ColumnFrame column_frame(const Problem& problem, const FrameSettings& settings, int threads = 1);

// Brings a fit in the frame back to the original scale: weights[g - 1]
// becomes w / scale (0 for a zero column) and the bias becomes
// bias + sum_g mean_g w_g, summed over the genes with a nonzero weight in
// ascending g, so
// that sum_g w_g X[s][g] - bias is the fit's decision value on raw data.
void to_original_scale(const ColumnFrame& frame, std::vector<double>* weights, double* bias);

}  // namespace brevane
