// Owning 1-based containers for the library's internal work.
//
// Element 0 is a spare slot, so data() is directly usable as a 1-based
// pointer (p[1] is the first element) without forming an address before the
// allocation. Storage is a std::vector: released on every path out.
#pragma once

#include <cstddef>
#include <vector>

namespace brevane {

template <class T>
class OneBasedVector {
 public:
  OneBasedVector() = default;
  explicit OneBasedVector(int n, T value = T()) : storage_(Slots(n), value) {}

  void assign(int n, T value) { storage_.assign(Slots(n), value); }
  int size() const { return storage_.empty() ? 0 : static_cast<int>(storage_.size()) - 1; }
  T* data() { return storage_.data(); }
  const T* data() const { return storage_.data(); }
  T& operator[](int i) { return storage_[static_cast<std::size_t>(i)]; }
  const T& operator[](int i) const { return storage_[static_cast<std::size_t>(i)]; }

 private:
  static std::size_t Slots(int n) { return n > 0 ? static_cast<std::size_t>(n) + 1 : 1; }
  std::vector<T> storage_;
};

// A row-pointer matrix [1..nrows][1..ncols] over one contiguous block, each
// row padded with its spare slot 0. rows()[r][c] addresses element (r, c).
template <class T>
class OneBasedMatrix {
 public:
  OneBasedMatrix() = default;
  OneBasedMatrix(int nrows, int ncols, T value = T()) { reset(nrows, ncols, value); }

  void reset(int nrows, int ncols, T value = T()) {
    nrows_ = nrows > 0 ? nrows : 0;
    ncols_ = ncols > 0 ? ncols : 0;
    stride_ = static_cast<std::size_t>(ncols_) + 1;
    block_.assign(stride_ * static_cast<std::size_t>(nrows_), value);
    rows_.assign(static_cast<std::size_t>(nrows_) + 1, nullptr);
    for (int r = 1; r <= nrows_; ++r) rows_[r] = block_.data() + stride_ * (r - 1);
  }
  int nrows() const { return nrows_; }
  int ncols() const { return ncols_; }
  T** rows() { return rows_.data(); }
  const T* const* rows() const { return rows_.data(); }
  T* operator[](int r) { return rows_[static_cast<std::size_t>(r)]; }
  const T* operator[](int r) const { return rows_[static_cast<std::size_t>(r)]; }

 private:
  int nrows_ = 0;
  int ncols_ = 0;
  std::size_t stride_ = 1;
  std::vector<T> block_;
  std::vector<T*> rows_;
};

}  // namespace brevane
