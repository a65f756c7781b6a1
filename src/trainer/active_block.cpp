// The model's training columns in one small block (see ActiveBlock).
#include <algorithm>

#include "trainer/trainer.h"

namespace brevane {

namespace {

// Columns a row holds for `columns` genes: the next multiple of 8, at least
// 8. Growing a few columns at a time copies the block more often than
// doubling would, but each copy costs less than one pass of a fit over the
// block, and every worker holds a block: doubling would leave up to twice
// the model's columns idle in each.
int ColumnsFor(int columns) { return std::max(8, (columns + 7) / 8 * 8); }

// Resizes to `size` values, allocating exactly that many when it must grow
// (a vector's own growth would double them).
void ResizeExactly(std::vector<double>& values, std::size_t size) {
  if (size > values.capacity()) values.reserve(size);
  values.resize(size);
}

}  // namespace

void ActiveBlock::reserve_columns(int columns) {
  if (columns <= capacity_) return;
  const int grown = ColumnsFor(columns);
  // The rows move to the wider stride in place, the last row first: a row's
  // new place never lies below its old one, nor below the rows before it.
  ResizeExactly(values_, static_cast<std::size_t>(grown) * ntrain_);
  const std::size_t count = genes_.size();
  for (int i = ntrain_ - 1; i >= 0; --i)
    for (std::size_t j = count; j-- > 0;)
      values_[static_cast<std::size_t>(i) * grown + j] =
          values_[static_cast<std::size_t>(i) * capacity_ + j];
  ResizeExactly(columns_,
                static_cast<std::size_t>(grown) * ntrain_);  // columns stay where they are
  capacity_ = grown;
}

void ActiveBlock::rebuild(int ngenes, const GeneFlags& active, const double* const* X,
                          const int* train, int ntrain) {
  genes_.clear();
  active.visit([&](const auto* flags) {
    for (int g = 1; g <= ngenes; ++g)
      if (flags[g] == 1) genes_.push_back(g);
  });
  ntrain_ = ntrain > 0 ? ntrain : 0;
  capacity_ = ColumnsFor(static_cast<int>(genes_.size()));
  // Only the genes' entries are written: a row's entries past its genes
  // are read by the kernels' last vector but never kept, and no column past
  // the genes is read, so what earlier fits left there stays (a finite or
  // non-finite value of the data, or 0).
  ResizeExactly(values_, static_cast<std::size_t>(capacity_) * ntrain_);
  ResizeExactly(columns_, static_cast<std::size_t>(capacity_) * ntrain_);
  const std::size_t n = static_cast<std::size_t>(ntrain_);
  for (int i = 1; i <= ntrain_; ++i) {
    const double* row = X[train[i]];
    double* to = values_.data() + static_cast<std::size_t>(i - 1) * capacity_;
    for (std::size_t j = 0; j < genes_.size(); ++j) {
      to[j] = row[genes_[j]];
      columns_[j * n + static_cast<std::size_t>(i - 1)] = to[j];
    }
  }
  valid_ = true;
}

int ActiveBlock::index_of(int gene) const {
  const auto at = std::lower_bound(genes_.begin(), genes_.end(), gene);
  return at != genes_.end() && *at == gene ? static_cast<int>(at - genes_.begin()) : -1;
}

void ActiveBlock::sync(int gene, bool in_model, const double* const* X, const int* train) {
  if (!valid_) return;
  const auto at = std::lower_bound(genes_.begin(), genes_.end(), gene);
  const bool present = at != genes_.end() && *at == gene;
  if (present == in_model) return;
  const std::size_t j = static_cast<std::size_t>(at - genes_.begin());
  const std::size_t count = genes_.size();
  const std::size_t n = static_cast<std::size_t>(ntrain_);
  if (in_model) {
    reserve_columns(static_cast<int>(count) + 1);
    std::copy_backward(columns_.begin() + j * n, columns_.begin() + count * n,
                       columns_.begin() + (count + 1) * n);
    for (int i = 1; i <= ntrain_; ++i) {
      double* row = values_.data() + static_cast<std::size_t>(i - 1) * capacity_;
      for (std::size_t c = count; c > j; --c) row[c] = row[c - 1];
      row[j] = X[train[i]][gene];
      columns_[j * n + static_cast<std::size_t>(i - 1)] = row[j];
    }
    genes_.insert(at, gene);
  } else {
    for (int i = 1; i <= ntrain_; ++i) {
      double* row = values_.data() + static_cast<std::size_t>(i - 1) * capacity_;
      for (std::size_t c = j; c + 1 < count; ++c) row[c] = row[c + 1];
    }
    std::copy(columns_.begin() + (j + 1) * n, columns_.begin() + count * n,
              columns_.begin() + j * n);
    genes_.erase(at);
  }
}

}  // namespace brevane
