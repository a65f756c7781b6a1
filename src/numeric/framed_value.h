// The value the fits read for a raw value of a gene in a frame: shifted by
// the gene's mean and divided by its scale, or 0 for a gene whose scale is 0
// (a zero column). Every place that frames a value calls this, so that a
// value framed on the fly is bitwise the one in a framed copy.
#pragma once

namespace brevane {

inline double framed_value(double value, double mean, double scale) {
  return scale == 0.0 ? 0.0 : (value - mean) / scale;
}

}  // namespace brevane
