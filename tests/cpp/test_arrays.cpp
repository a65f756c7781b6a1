// Offset-indexed vectors, row-pointer matrices, views and the fatal report.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brevane.h"
#include "heap_failure.h"

namespace {

using heap_failure::Request;

// The regex that matches exactly the three-line fatal report for message.
std::string FatalReport(const std::string& message) {
  std::string escaped;
  for (char c : message) {
    // Characters special to a regex get a backslash, so the parentheses in "vector()" match
    // literally instead of forming an empty group.
    if (std::string(".[]{}()\\*+?|^$").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  // The anchors at both ends make any extra text on the child's stderr fail the match.
  return "^Brevane run-time error\\.\\.\\.\n" + escaped +
         "\n\\.\\.\\.now exiting to system\\.\\.\\.\n$";
}

// Byte distance from a to b.
std::intptr_t BytesBetween(const void* a, const void* b) {
  // Going through integers gives a distance in bytes whatever the element type; subtracting typed
  // pointers would count elements.
  return reinterpret_cast<std::intptr_t>(b) - reinterpret_cast<std::intptr_t>(a);
}

// The five vector allocators behind one shape, for tables over all of them.
struct VectorKind {
  const char* name;
  std::size_t width;
  // The returned pointer is offset so that index nl reaches the first element; it is the start of
  // the block only when nl is 0, which is why the tests compare blocks through Element.
  void* (*allocate)(int nl, int nh);
  void (*release)(void* v, int nl, int nh);
  const char* message;
  // Address of element i of a vector of this kind.
  const void* Element(void* v, int i) const {
    // Both factors are made signed before multiplying, because width is unsigned and a negative
    // index would wrap. For int elements, i = -2 gives -8 bytes.
    return static_cast<const char*>(v) +
           static_cast<std::intptr_t>(i) * static_cast<std::intptr_t>(width);
  }
};

// The lambdas capture nothing, so they convert to plain function pointers, and their casts restore
// the element type that void* hides. A row added here is picked up by each test that loops over
// the table.
const VectorKind kVectorKinds[] = {
    {"vector", sizeof(float), [](int l, int h) -> void* { return vector(l, h); },
     [](void* v, int l, int h) { free_vector(static_cast<float*>(v), l, h); },
     "allocation failure in vector()"},
    {"dvector", sizeof(double), [](int l, int h) -> void* { return dvector(l, h); },
     [](void* v, int l, int h) { free_dvector(static_cast<double*>(v), l, h); },
     "allocation failure in dvector()"},
    {"ivector", sizeof(int), [](int l, int h) -> void* { return ivector(l, h); },
     [](void* v, int l, int h) { free_ivector(static_cast<int*>(v), l, h); },
     "allocation failure in ivector()"},
    {"lvector", sizeof(uint32_t), [](int l, int h) -> void* { return lvector(l, h); },
     [](void* v, int l, int h) { free_lvector(static_cast<uint32_t*>(v), l, h); },
     "allocation failure in lvector()"},
    {"cvector", sizeof(unsigned char), [](int l, int h) -> void* { return cvector(l, h); },
     [](void* v, int l, int h) { free_cvector(static_cast<unsigned char*>(v), l, h); },
     "allocation failure in cvector()"},
};

// The four matrix allocators, for the failure messages.
struct MatrixKind {
  const char* name;
  void (*allocate)(int nrl, int nrh, int ncl, int nch);  // allocates and leaks: children only
  // An allocator reports a failed pointer block and a failed row with different messages, so the
  // tests can tell which stage stopped it.
  const char* pointer_message;
  const char* row_message;
};

const MatrixKind kMatrixKinds[] = {
    {"matrix", [](int a, int b, int c, int d) { matrix(a, b, c, d); },
     "allocation failure 1 in matrix()", "allocation failure 2 in matrix()"},
    {"dmatrix", [](int a, int b, int c, int d) { dmatrix(a, b, c, d); },
     "allocation failure 1 in dmatrix()", "allocation failure 2 in dmatrix()"},
    {"imatrix", [](int a, int b, int c, int d) { imatrix(a, b, c, d); },
     "allocation failure 1 in imatrix()", "allocation failure 2 in imatrix()"},
    {"cmatrix", [](int a, int b, int c, int d) { cmatrix(a, b, c, d); },
     "allocation failure 1 in cmatrix()", "allocation failure 2 in cmatrix()"},
};

TEST(VectorTest, EachKindIsOneExactBlockStartingAtItsLowerBound) {
  struct Bounds {
    int nl;
    int nh;
  };
  // The bounds cover lower limits below, at and above zero and a single element. For dvector,
  // -2..2 must ask for 5 * 8 = 40 bytes, with element -2 at the start of the block.
  const Bounds bounds[] = {{1, 5}, {0, 3}, {5, 7}, {-2, 2}, {1, 1}};
  for (const VectorKind& kind : kVectorKinds) {
    for (const Bounds& b : bounds) {
      SCOPED_TRACE(std::string(kind.name) + " over " + std::to_string(b.nl) + ".." +
                   std::to_string(b.nh));
      // Recording encloses the allocator call alone: the trace text is built before it, and
      // stop_recording() switches the log off before it builds its result, so neither can add a
      // request.
      heap_failure::start_recording();
      void* v = kind.allocate(b.nl, b.nh);
      const std::vector<Request> requests = heap_failure::stop_recording();
      // An assertion that ends the test is needed here, since the lines below read requests[0].
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].size, static_cast<std::size_t>(b.nh - b.nl + 1) * kind.width);
      EXPECT_EQ(kind.Element(v, b.nl), requests[0].block);
      kind.release(v, b.nl, b.nh);
    }
  }
}

TEST(VectorTest, ZeroElementsGiveAReleasableVector) {
  for (const VectorKind& kind : kVectorKinds) {
    SCOPED_TRACE(kind.name);
    heap_failure::start_recording();
    // Bounds 1..0 give a count of 0 - 1 + 1 = 0, the smallest one accepted; a negative count is
    // fatal, as the death tests below check.
    void* v = kind.allocate(1, 0);
    const std::vector<Request> requests = heap_failure::stop_recording();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_GE(requests[0].size, 1u);  // a real block even for nothing
    EXPECT_EQ(kind.Element(v, 1), requests[0].block);
    kind.release(v, 1, 0);
  }
}

TEST(VectorTest, IvectorElementsAreTheBlocksFiveInts) {
  heap_failure::start_recording();
  int* v = ivector(1, 5);
  const std::vector<Request> requests = heap_failure::stop_recording();
  ASSERT_EQ(requests.size(), 1u);
  // Five ints of 4 bytes each, with no room for a header or a spare element.
  EXPECT_EQ(requests[0].size, 20u);
  const int* block = static_cast<const int*>(requests[0].block);
  for (int i = 1; i <= 5; ++i) v[i] = 100 + i;
  // The raw block counts from 0 while v counts from 1, so block[0] must hold v[1], which is 101.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(block[i], 101 + i);
  // The upper bound of a release is ignored.
  free_ivector(v, 1, 0);
}

TEST(VectorTest, DvectorFirstElementIsAtTheLowerBound) {
  double* low = dvector(0, 3);
  double* high = dvector(5, 7);
  for (int i = 0; i <= 3; ++i) low[i] = i;
  for (int i = 5; i <= 7; ++i) high[i] = 10 * i;
  // Elements 0 and 3 are three 8-byte doubles apart, so the vector is contiguous and the offset
  // does not change the stride.
  EXPECT_EQ(BytesBetween(&low[0], &low[3]), 3 * 8);
  EXPECT_EQ(BytesBetween(&high[5], &high[7]), 2 * 8);
  EXPECT_EQ(low[3], 3.0);
  EXPECT_EQ(high[5], 50.0);
  free_dvector(high, 5, 7);
  free_dvector(low, 0, 3);
}

TEST(MatrixTest, DmatrixIsAPointerBlockAndSeparateRowsInAscendingOrder) {
  heap_failure::start_recording();
  double** m = dmatrix(1, 3, 1, 4);
  const std::vector<Request> requests = heap_failure::stop_recording();
  // One request for the row pointers plus one for each of the three rows. With rows numbered from
  // 1, requests[r] is then the block of row r.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].size, 3 * sizeof(double*));
  EXPECT_EQ(requests[0].block, static_cast<const void*>(&m[1]));
  for (int r = 1; r <= 3; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_EQ(requests[r].size, 4 * sizeof(double));
    EXPECT_EQ(requests[r].block, static_cast<const void*>(&m[r][1]));
  }
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) m[r][c] = 10 * r + c;
  // Reading starts only after every element has been written, so rows that overlapped would show
  // up as overwritten values.
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(m[r][c], 10 * r + c);
  // The last column of a release is ignored.
  free_dmatrix(m, 1, 3, 1, 99);
}

TEST(MatrixTest, RowsAreVectorsOverTheColumnBounds) {
  heap_failure::start_recording();
  int** m = imatrix(0, 2, 0, 1);
  const std::vector<Request> requests = heap_failure::stop_recording();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].block, static_cast<const void*>(&m[0]));
  // Rows start at 0 here, so the pointer block shifts row r to request r + 1.
  for (int r = 0; r <= 2; ++r) EXPECT_EQ(requests[r + 1].block, static_cast<const void*>(&m[r][0]));
  // A row passes for an int vector over the column bounds.
  int* row = m[2];
  row[1] = 7;
  EXPECT_EQ(m[2][1], 7);
  free_imatrix(m, 0, 2, 0, 1);
}

TEST(MatrixTest, EmptyShapesAreValid) {
  struct Shape {
    int nrl, nrh, ncl, nch;
    std::size_t requests;  // pointer block plus one per row
  };
  // In order: no rows, so only the pointer block; two rows of no columns, so the pointer block and
  // two rows; and neither rows nor columns, counted from 0.
  const Shape shapes[] = {{1, 0, 1, 4, 1}, {1, 2, 1, 0, 3}, {0, -1, 0, -1, 1}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.nrl) + ".." + std::to_string(s.nrh) + " x " +
                 std::to_string(s.ncl) + ".." + std::to_string(s.nch));
    heap_failure::start_recording();
    double** m = dmatrix(s.nrl, s.nrh, s.ncl, s.nch);
    const std::vector<Request> requests = heap_failure::stop_recording();
    EXPECT_EQ(requests.size(), s.requests);
    // Even a row without columns must have a real block, because a null result is what the
    // allocators treat as failure.
    for (const Request& request : requests) EXPECT_NE(request.block, nullptr);
    free_dmatrix(m, s.nrl, s.nrh, s.ncl, s.nch);
  }
}

TEST(MatrixTest, FloatAndCharMatricesHoldTheirElements) {
  float** f = matrix(1, 2, 1, 3);
  unsigned char** c = cmatrix(1, 2, 1, 3);
  for (int r = 1; r <= 2; ++r)
    for (int j = 1; j <= 3; ++j) {
      f[r][j] = 0.5f * (r * 3 + j);
      // The largest value stored is 250 + 2 + 3 = 255, which still fits an unsigned char.
      c[r][j] = static_cast<unsigned char>(250 + r + j);
    }
  // 0.5 * (2 * 3 + 3) = 4.5 is exact in a float, so comparing for equality is sound.
  EXPECT_EQ(f[2][3], 4.5f);
  EXPECT_EQ(c[1][1], 252);
  EXPECT_EQ(BytesBetween(&c[2][1], &c[2][3]), 2);
  free_cmatrix(c, 1, 2, 1, 3);
  free_matrix(f, 1, 2, 1, 3);
}

TEST(ViewTest, SubmatrixSharesStorageWithItsParent) {
  float** a = matrix(1, 4, 1, 5);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 5; ++c) a[r][c] = static_cast<float>(10 * r + c);

  heap_failure::start_recording();
  // Rows 2..3 and columns 2..5 of a are renumbered from 1, so view[i][j] is a[i + 1][j + 1]. Only
  // the two row pointers are allocated; the elements still belong to a, which must outlive the
  // view.
  float** view = submatrix(a, 2, 3, 2, 5, 1, 1);
  const std::vector<Request> requests = heap_failure::stop_recording();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].size, 2 * sizeof(float*));
  EXPECT_EQ(requests[0].block, static_cast<const void*>(&view[1]));

  // Addresses are compared rather than values, as a copy would hold equal values too.
  EXPECT_EQ(&view[1][1], &a[2][2]);
  EXPECT_EQ(&view[2][4], &a[3][5]);
  view[1][3] = -1.0f;
  EXPECT_EQ(a[2][4], -1.0f);
  a[3][2] = -2.0f;
  EXPECT_EQ(view[2][1], -2.0f);

  free_submatrix(view, 1, 2, 1, 4);
  // The parent is read after the view is released, to show that the release took only the view's
  // pointer block.
  EXPECT_EQ(a[4][5], 45.0f);
  EXPECT_EQ(a[2][4], -1.0f);
  free_matrix(a, 1, 4, 1, 5);
}

TEST(ViewTest, SubmatrixRenumbersRowsAndColumns) {
  float** a = matrix(1, 3, 1, 3);
  // The last two arguments are the view's first row and column. Columns 2..3 of a become 5..6 and
  // rows 1..3 become 0..2, so view[0][5] is a[1][2].
  float** view = submatrix(a, 1, 3, 2, 3, 0, 5);
  for (int k = 0; k <= 2; ++k) {
    EXPECT_EQ(&view[k][5], &a[1 + k][2]);
    EXPECT_EQ(&view[k][6], &a[1 + k][3]);
  }
  free_submatrix(view, 0, 2, 5, 6);
  free_matrix(a, 1, 3, 1, 3);
}

TEST(ViewTest, ConvertMatrixLaysRowsOverARowMajorBlock) {
  struct Case {
    int nrl, nrh, ncl, nch;
  };
  // Each shape has exactly six elements, so its last element is block[5], which the write below
  // relies on.
  const Case cases[] = {{1, 2, 1, 3}, {0, 1, 2, 4}, {1, 3, 1, 2}, {1, 1, 1, 6}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.nrl) + ".." + std::to_string(k.nrh) + " x " +
                 std::to_string(k.ncl) + ".." + std::to_string(k.nch));
    float block[6] = {0, 1, 2, 3, 4, 5};
    const int ncol = k.nch - k.ncl + 1;
    heap_failure::start_recording();
    float** m = convert_matrix(block, k.nrl, k.nrh, k.ncl, k.nch);
    const std::vector<Request> requests = heap_failure::stop_recording();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].block, static_cast<const void*>(&m[k.nrl]));
    // With rows 0..1 and columns 2..4, ncol is 3 and m[1][3] must be block[1 * 3 + 1], that is
    // block[4].
    for (int r = k.nrl; r <= k.nrh; ++r)
      for (int c = k.ncl; c <= k.nch; ++c)
        EXPECT_EQ(&m[r][c], &block[(r - k.nrl) * ncol + (c - k.ncl)]);
    m[k.nrh][k.nch] = 50.0f;
    EXPECT_EQ(block[5], 50.0f);
    // The block is a local array, so the release may free only the row pointers.
    free_convert_matrix(m, k.nrl, k.nrh, k.ncl, k.nch);
    EXPECT_EQ(block[0], 0.0f);
  }
}

TEST(FatalReportDeathTest, NrerrorWritesThreeLinesAndExitsWithOne) {
  // The statement runs in a child process, so its exit does not end the test program.
  EXPECT_EXIT(nrerror("something broke"), ::testing::ExitedWithCode(1),
              "^Brevane run-time error\\.\\.\\.\nsomething broke\n"
              "\\.\\.\\.now exiting to system\\.\\.\\.\n$");
}

TEST(FatalReportDeathTest, MessageEndingInNewlineLeavesAnEmptyLine) {
  // The message's own newline is followed by the one the report adds, which gives the empty line.
  EXPECT_EXIT(nrerror("NSTACK too small in indexx\n"), ::testing::ExitedWithCode(1),
              "^Brevane run-time error\\.\\.\\.\nNSTACK too small in indexx\n\n"
              "\\.\\.\\.now exiting to system\\.\\.\\.\n$");
}

TEST(VectorDeathTest, NegativeCountAndExhaustedHeapGiveTheAllocatorsMessage) {
  for (const VectorKind& kind : kVectorKinds) {
    SCOPED_TRACE(kind.name);
    // Bounds 1..-5 give a count of -5, which must be refused without any injected failure. The
    // heap case below arms the failure immediately before the call, so that the allocator's own
    // malloc is the one to fail.
    EXPECT_EXIT(kind.allocate(1, -5), ::testing::ExitedWithCode(1), FatalReport(kind.message));
    EXPECT_EXIT(
        {
          heap_failure::fail_after(0);
          kind.allocate(1, 5);
        },
        ::testing::ExitedWithCode(1), FatalReport(kind.message));
  }
}

TEST(MatrixDeathTest, PointerBlockAndRowFailuresAreTold) {
  for (const MatrixKind& kind : kMatrixKinds) {
    SCOPED_TRACE(kind.name);
    EXPECT_EXIT(
        {
          heap_failure::fail_after(0);
          kind.allocate(1, 3, 1, 4);
        },
        ::testing::ExitedWithCode(1), FatalReport(kind.pointer_message));
    // The pointer block and row 1 succeed; row 2 fails.
    EXPECT_EXIT(
        {
          heap_failure::fail_after(2);
          kind.allocate(1, 3, 1, 4);
        },
        ::testing::ExitedWithCode(1), FatalReport(kind.row_message));
    // Rows 1..-1 give a count of -1, so the allocator stops at the pointer block and reports the
    // first message.
    EXPECT_EXIT(kind.allocate(1, -1, 1, 4), ::testing::ExitedWithCode(1),
                FatalReport(kind.pointer_message));
    // The pointer block is obtained, then the first row fails.
    EXPECT_EXIT(
        {
          heap_failure::ignore_leaks();
          kind.allocate(1, 3, 1, -1);
        },
        ::testing::ExitedWithCode(1), FatalReport(kind.row_message));
  }
}

TEST(MatrixDeathTest, DmatrixRowTwoFailureReportsExactly) {
  // The expected text is written out in full here, so this check does not depend on FatalReport
  // escaping its message correctly.
  EXPECT_EXIT(
      {
        heap_failure::fail_after(2);
        dmatrix(1, 3, 1, 4);
      },
      ::testing::ExitedWithCode(1),
      "^Brevane run-time error\\.\\.\\.\nallocation failure 2 in dmatrix\\(\\)\n"
      "\\.\\.\\.now exiting to system\\.\\.\\.\n$");
}

TEST(ViewDeathTest, ViewPointerBlockFailuresAreTold) {
  // The parent matrix is built before the failure is armed, so its own blocks are obtained and the
  // next malloc, for the view's pointers, is the one that fails.
  EXPECT_EXIT(
      {
        heap_failure::ignore_leaks();
        float** a = matrix(1, 2, 1, 2);
        heap_failure::fail_after(0);
        submatrix(a, 1, 2, 1, 2, 1, 1);
      },
      ::testing::ExitedWithCode(1), FatalReport("allocation failure in submatrix()"));
  // The values live in a local array, so the pointer block is the first malloc after arming.
  EXPECT_EXIT(
      {
        float block[4] = {};
        heap_failure::fail_after(0);
        convert_matrix(block, 1, 2, 1, 2);
      },
      ::testing::ExitedWithCode(1), FatalReport("allocation failure in convert_matrix()"));
}

}  // namespace
