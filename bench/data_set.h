// The benchmarks' data sets: the NAME.bin files export_data.R writes, read
// into one-based rows as the C entry points take them.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "numeric/one_based.h"

namespace bench {

struct DataSet {
  int nsamples = 0, ngenes = 0;
  brevane::OneBasedMatrix<double> X;    // X[s][g], samples in rows
  brevane::OneBasedVector<int> labels;  // 1 positive, 0 negative
};

// NAME.bin: int32 nsamples, int32 ngenes, int32 labels[nsamples], float64
// X row-major (little-endian, as export_data.R writes it).
inline bool ReadDataSet(const std::string& path, DataSet* data) {
  std::ifstream in(path, std::ios::binary);
  std::int32_t dims[2];
  if (!in.read(reinterpret_cast<char*>(dims), sizeof dims)) return false;
  if (dims[0] < 2 || dims[1] < 1) return false;
  data->nsamples = dims[0];
  data->ngenes = dims[1];
  std::vector<std::int32_t> labels(static_cast<std::size_t>(dims[0]));
  if (!in.read(reinterpret_cast<char*>(labels.data()), labels.size() * 4)) return false;
  data->labels.assign(dims[0], 0);
  for (int s = 1; s <= dims[0]; ++s) data->labels[s] = labels[s - 1];
  data->X.reset(dims[0], dims[1]);
  for (int s = 1; s <= dims[0]; ++s)
    if (!in.read(reinterpret_cast<char*>(data->X[s] + 1), sizeof(double) * dims[1])) return false;
  return true;
}

// The smallest gamma at which no gene enters a fit on all samples, from the
// bias-only model (every positive misclassified with probability nneg/n,
// every negative with npos/n), scaled by the training share (k-1)/k of a fold.
inline double GammaMax(const DataSet& data, int k) {
  int npos = 0;
  for (int s = 1; s <= data.nsamples; ++s) npos += data.labels[s] == 1;
  const double n = data.nsamples, pos_share = npos / n, neg_share = (n - npos) / n;
  double largest = 0.0;
  for (int g = 1; g <= data.ngenes; ++g) {
    double positives = 0.0, negatives = 0.0;
    for (int s = 1; s <= data.nsamples; ++s)
      (data.labels[s] == 1 ? positives : negatives) += data.X[s][g];
    largest = std::max(largest, std::fabs(neg_share * positives - pos_share * negatives));
  }
  return largest * (k - 1) / k;
}

}  // namespace bench
