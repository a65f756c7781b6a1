# Brevane: build, test, demo and benchmark.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all lib test test-cpp test-sanitize demo bench bench-r fuzz clean system-deps

all: lib

# The Debian packages the targets below need, installed when missing.
system-deps:
	sh tools/install-system-deps.sh

$(BUILD)/Makefile: CMakeLists.txt
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

lib: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: lib
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same suite built with AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer; any report fails the run.
test-sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVANE_SANITIZE=ON
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The C++ suites, then the R package's tests, its installs and its checks.
test: system-deps
	$(MAKE) format-check
	$(MAKE) test-cpp
	$(MAKE) test-sanitize
	$(MAKE) test-r
	$(MAKE) test-install
	$(MAKE) check

# The library, its C++ suite and brevane_fingerprint cross-built for 64-bit
# ARM Linux (cmake/aarch64-linux-gnu.cmake) and run under qemu-aarch64:
# the portable kernels as ARM machines run them. GoogleTest is built for
# aarch64 from the source the machine's own is built from. A death test
# that re-executes the test program can only run where the kernel hands
# aarch64 programs to qemu (binfmt_misc); elsewhere it is left out, with a
# line saying so. Then the fingerprint of Golub (bench/fingerprint.cpp)
# from the aarch64 build against this machine's, on every instruction-set
# path it has: any section that differs fails the target.
ARM_BUILD = build-arm
ARM_SYSROOT = /usr/aarch64-linux-gnu
ARM_CMAKE = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release
ARM_RUN = qemu-aarch64 -L $(ARM_SYSROOT)
ARM_REEXEC_TESTS = Ran1DeathTest.PositiveSeedOnTheFirstCallOfAProcessStartsLikeMinusOne
.PHONY: test-arm
test-arm: system-deps
	cmake -S /usr/src/googletest -B $(ARM_BUILD)/googletest $(ARM_CMAKE) -DBUILD_GMOCK=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(CURDIR)/$(ARM_BUILD)/googletest-install
	cmake --build $(ARM_BUILD)/googletest -j $(JOBS)
	cmake --install $(ARM_BUILD)/googletest > /dev/null
	cmake -S . -B $(ARM_BUILD)/brevane $(ARM_CMAKE) \
	  -DGTest_DIR=$(CURDIR)/$(ARM_BUILD)/googletest-install/lib/cmake/GTest \
	  -DR_INCLUDE_DIR=$$(Rscript -e 'cat(R.home("include"))')
	cmake --build $(ARM_BUILD)/brevane -j $(JOBS)
	@if [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then exclude=""; else \
	  exclude="$(ARM_REEXEC_TESTS)"; \
	  echo "test-arm: no binfmt_misc entry for aarch64, so not running $$exclude"; fi; \
	  cd $(ARM_BUILD)/brevane && QEMU_LD_PREFIX=$(ARM_SYSROOT) \
	  ctest --output-on-failure -j $(JOBS) $${exclude:+-E "^($$exclude)\$$"}
	$(MAKE) lib
	mkdir -p $(ARM_BUILD)/data
	test -f $(ARM_BUILD)/data/golub.bin || $(RSCRIPT) bench/export_data.R $(ARM_BUILD)/data
	$(ARM_RUN) $(ARM_BUILD)/brevane/brevane_fingerprint $(ARM_BUILD)/data/golub.bin \
	  > $(ARM_BUILD)/golub.aarch64.out
	tail -n +2 $(ARM_BUILD)/golub.aarch64.out > $(ARM_BUILD)/golub.aarch64.txt
	@status=0; for isa in portable avx2 avx512; do \
	  out=$(ARM_BUILD)/golub.$$isa.txt; \
	  BREVANE_ISA=$$isa $(BUILD)/brevane_fingerprint $(ARM_BUILD)/data/golub.bin > $$out || exit 1; \
	  paths=$$(head -1 $$out | sed 's/.*kernels: //'); \
	  case "$$paths" in $$isa*) ;; *) continue;; esac; \
	  if tail -n +2 $$out | diff $(ARM_BUILD)/golub.aarch64.txt - > $$out.diff; then \
	    echo "test-arm: Golub's fingerprint on aarch64 is this machine's ($$paths)"; \
	  else echo "test-arm: Golub's fingerprint on aarch64 differs from this machine's ($$paths):"; \
	    cat $$out.diff; status=1; fi; \
	done; exit $$status

# Every C++ source as .clang-format lays it out (cpp11's generated glue
# excepted); `make format` rewrites them so.
CLANG_FORMAT ?= clang-format-14
FORMATTED = $(filter-out R-package/src/cpp11.cpp,$(shell git ls-files '*.cpp' '*.h' 2>/dev/null))
.PHONY: format format-check
format:
	$(CLANG_FORMAT) -i $(FORMATTED)
format-check:
	@if [ -n "$(FORMATTED)" ]; then $(CLANG_FORMAT) --dry-run --Werror $(FORMATTED) && \
	  echo "format-check: $(words $(FORMATTED)) files as .clang-format lays them out"; \
	else echo "format-check: not a git checkout, nothing to check"; fi

clean:
	rm -rf $(BUILD) build-*

# Benchmarks (timings live here, never in the tests): the trainer, then
# findcounts and findgenes on the Golub and ALL data sets and a synthetic one,
# as the literal form, on 1 and on all threads, and as glmnet; the table at
# the end sets them side by side; a coordinate step against its floor and
# findgenes' speed-up curve in the default (centred) mode; then the R path
# (bench-r). Data and results go to build-bench/data.
bench: system-deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBREVANE_TESTS=OFF -DBREVANE_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	mkdir -p build-bench/data
	rm -f build-bench/data/*.result.*.csv build-bench/data/*.fg.glmnet.csv
	$(RSCRIPT) bench/export_data.R build-bench/data
	./build-bench/brevane_bench trainer
	./build-bench/brevane_bench drivers build-bench/data
	OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 $(RSCRIPT) bench/glmnet_bench.R build-bench/data
	./build-bench/brevane_bench report build-bench/data
	./build-bench/brevane_bench step-cost build-bench/data all_bcr
	BREVANE_BENCH_CENTER=1 ./build-bench/brevane_bench findgenes build-bench/data all_bt 1 2 4 8 $$(nproc)
	BREVANE_BENCH_CENTER=1 ./build-bench/brevane_bench findgenes build-bench/data all_bcr 1 2 4 8 $$(nproc)
	$(MAKE) bench-r

# The R path as a user runs it (findcounts() and brevane() with their
# defaults, and the exact mode) beside glmnet's findcounts job on the same
# splits and grid, on one thread and on all (bench/r_path_bench.R); then
# brevane()'s peak memory (bench-memory), the portable kernels against the
# best path (bench-isa) and the synthetic grid (bench-grid).
bench-r: system-deps r-install
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBREVANE_TESTS=OFF -DBREVANE_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	mkdir -p build-bench/data
	test -f build-bench/data/all_bcr.bin || $(RSCRIPT) bench/export_data.R build-bench/data
	test -f build-bench/data/synthetic.bin || ./build-bench/brevane_bench synthetic-data build-bench/data
	OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 $(R_WITH_LIBRARY) $(RSCRIPT) bench/r_path_bench.R build-bench/data
	$(MAKE) bench-memory-run
	$(MAKE) bench-isa-run
	$(MAKE) bench-grid-run

# findcounts() and brevane() on one thread with the portable kernels
# (BREVANE_ISA=portable) against the best path the processor offers, in
# paired alternating processes (bench/isa_paths.R), on the real sets and
# two synthetic cells.
.PHONY: bench-isa bench-isa-run
bench-isa: system-deps r-install
	mkdir -p build-bench/data
	test -f build-bench/data/all_bcr.bin || $(RSCRIPT) bench/export_data.R build-bench/data
	$(MAKE) bench-isa-run
bench-isa-run:
	OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 $(R_WITH_LIBRARY) $(RSCRIPT) bench/isa_paths.R \
	  build-bench/data golub,all_bt,all_bcr,n400p20000,n1600p5000

# findcounts() and brevane() against glmnet's jobs on synthetic sets of
# n = 100, 400, 1600 samples x p = 5,000, 20,000, 60,000 genes, on one
# thread and on GRID_THREADS (bench/synthetic_grid.R; about an hour).
GRID_THREADS ?= 7
.PHONY: bench-grid bench-grid-run
bench-grid: system-deps r-install
	$(MAKE) bench-grid-run
bench-grid-run:
	OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 $(R_WITH_LIBRARY) $(RSCRIPT) bench/synthetic_grid.R \
	  100,400,1600 5000,20000,60000 $(GRID_THREADS)

# Peak memory of brevane() against the size of its input, for ALL BCR/ABL
# vs NEG as a dense matrix, a dgCMatrix and HDF5-backed matrices, on one
# thread and on all (bench/memory_bench.R; Linux).
.PHONY: bench-memory bench-memory-run
bench-memory: system-deps r-install
	$(MAKE) bench-memory-run
bench-memory-run:
	mkdir -p build-bench/memory
	$(R_WITH_LIBRARY) $(RSCRIPT) bench/memory_bench.R build-bench/memory

# Fuzzing the drivers through the C++ interface (libFuzzer, clang 14). The
# corpus lives in tests/fuzz/corpus; FUZZ_SECONDS bounds the run.
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-14
fuzz:
	mkdir -p build-fuzz tests/fuzz/corpus
	$(FUZZ_CXX) -std=c++17 -O1 -g -ffp-contract=off -fsanitize=fuzzer,address,undefined \
	  -fno-sanitize-recover=all -DBREVANE_BUILDING_LIBRARY -Iinclude -Isrc -I/usr/share/R/include \
	  tests/fuzz/fuzz_drivers.cpp tests/cpp/console_double.cpp \
	  $(addprefix src/,$(shell sed -n 's/^ *\([a-z_]*\/[a-z_]*\.cpp\).*/\1/p' src/sources.mk)) \
	  -pthread -o build-fuzz/fuzz_drivers
	./build-fuzz/fuzz_drivers -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 -max_len=256 \
	  tests/fuzz/corpus

# --- The R package --------------------------------------------------------
# R CMD build copies the library's sources into the tarball through the
# package's symbolic links src/brevane-src and src/brevane-include; the
# tarball goes to build-r/ and the work tree stays as it is. Installs go to
# the project-local library R-library/. R's compiler runs JOBS at a time.
R ?= R
RSCRIPT ?= Rscript
R_BUILD = build-r
R_LIBRARY = R-library
R_VERSION := $(shell sed -n 's/^Version: *//p' R-package/DESCRIPTION)
R_TARBALL = $(R_BUILD)/brevane_$(R_VERSION).tar.gz
R_WITH_LIBRARY = R_LIBS="$(CURDIR)/$(R_LIBRARY)$${R_LIBS:+:$$R_LIBS}"
R_MAKE = MAKEFLAGS=-j$(JOBS)

.PHONY: r-tarball r-install test-r test-r-cores check r-docs

r-tarball:
	rm -f $(R_TARBALL)
	mkdir -p $(R_BUILD)
	cd $(R_BUILD) && $(R_MAKE) $(R) CMD build --no-manual $(CURDIR)/R-package

r-install: r-tarball
	mkdir -p $(R_LIBRARY)
	$(R_MAKE) $(R_HOOKS) $(R) CMD INSTALL --library=$(R_LIBRARY) $(R_TARBALL)

# The suites' installs carry the test hooks (R-package/src/hooks.cpp).
test-r test-r-cores: R_HOOKS = BREVANE_TEST_HOOKS=1

test-r: r-install
	$(R_WITH_LIBRARY) $(RSCRIPT) R-package/tools/run-tests.R R-package/tests/testthat

# The package installed the four ways R users install it, each from a
# scratch copy of the repository, and a small run with each install.
.PHONY: test-install
test-install:
	$(R_MAKE) R="$(R)" RSCRIPT="$(RSCRIPT)" sh tools/check-install.sh

# The R suite confined to one core, then to two, of the cores this make may
# use (its own affinity: a job already confined to some cores keeps to
# them): nothing in it may depend on timing, and builders are often that
# small or that loaded.
test-r-cores: r-install
	one=$$(sh tools/allowed-cpus.sh 1) && echo "test-r-cores: on CPU $$one" && \
	  $(R_WITH_LIBRARY) taskset -c $$one $(RSCRIPT) R-package/tools/run-tests.R R-package/tests/testthat
	two=$$(sh tools/allowed-cpus.sh 2) && echo "test-r-cores: on CPUs $$two" && \
	  $(R_WITH_LIBRARY) taskset -c $$two $(RSCRIPT) R-package/tools/run-tests.R R-package/tests/testthat

# R CMD check --as-cran on the tarball, offline: no CRAN incoming checks
# that look things up on the network (the package's name on CRAN, URLs),
# no clock check against a time server; Suggests that are not installed are
# skipped. Any ERROR or WARNING fails the target. A tool the machine lacks
# (tools/install-system-deps.sh installs them all) leaves its check out,
# with a line saying so: the PDF manual without pdflatex, its Inconsolata
# font without that LaTeX package (the manual is then set in Times, as R
# does without it), the configure script's bashisms without checkbashisms.
# Then BiocCheck, offline (tools/bioccheck.R).
have = $(shell command -v $(1) >/dev/null 2>&1 && echo yes)
CHECK_MANUAL = $(if $(call have,pdflatex),,--no-manual)
CHECK_ENV = _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_SYSTEM_CLOCK_=false \
  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_USE_ASPELL_=false \
  _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false \
  $(if $(call have,checkbashisms),,_R_CHECK_BASHISMS_=false) \
  $(if $(shell kpsewhich inconsolata.sty 2>/dev/null),,R_RD4PDF=times,hyper)
check: r-tarball
	@test -n "$(call have,pdflatex)" || echo "check: no pdflatex, so no PDF manual"
	@test -z "$(call have,pdflatex)" || test -n "$(shell kpsewhich inconsolata.sty 2>/dev/null)" || \
	  echo "check: no inconsolata.sty, so the PDF manual is set in Times"
	@test -n "$(call have,checkbashisms)" || echo "check: no checkbashisms, so configure is not checked for bashisms"
	cd $(R_BUILD) && $(R_MAKE) $(CHECK_ENV) \
	  $(R) CMD check --as-cran $(CHECK_MANUAL) brevane_$(R_VERSION).tar.gz
	@status=$$(grep '^Status:' $(R_BUILD)/brevane.Rcheck/00check.log); echo "R CMD check: $$status"; \
	  case "$$status" in *ERROR*|*WARNING*) exit 1;; esac
	$(RSCRIPT) tools/bioccheck.R $(R_TARBALL)

# The package is installed again only when its sources or the library's
# have changed since the last install.
R_PACKAGE_SOURCES := $(shell find R-package src include -type f -not -path '*/brevane-objects/*' \
  \( -name '*.R' -o -name '*.Rd' -o -name '*.Rmd' -o -name '*.cpp' -o -name '*.h' -o -name '*.mk' \
     -o -name '*.map' -o -name '*.in' -o -name '*.rda' -o -name DESCRIPTION -o -name NAMESPACE \
     -o -name configure -o -name cleanup -o -name 00Index -o -name CITATION \) 2>/dev/null)
R_INSTALLED = $(R_LIBRARY)/brevane/DESCRIPTION
$(R_INSTALLED): $(R_PACKAGE_SOURCES)
	$(MAKE) r-install

demo: system-deps $(R_INSTALLED)
	mkdir -p demo-output
	$(R_WITH_LIBRARY) BREVANE_DEMO_OUTPUT="$(CURDIR)/demo-output" \
	  $(RSCRIPT) R-package/demo/golub.R

# findcounts on four BiocParallel workers (SnowParam(4)) against threads in
# one process, on a synthetic 128 x 12625 problem; prints one line (the
# package's install goes to a log, shown only if it fails).
.PHONY: bench-bpparam
bench-bpparam:
	@mkdir -p $(R_BUILD)
	@$(MAKE) --no-print-directory r-install > $(R_BUILD)/bench-install.log 2>&1 || \
	  { cat $(R_BUILD)/bench-install.log; exit 1; }
	@$(R_WITH_LIBRARY) $(RSCRIPT) bench/bpparam.R

# brevane_assess() on ALL BCR/ABL vs NEG with the defaults: its honest error
# against repeated 2/3 : 1/3 hold-out splits, its time against its brevane()
# calls one after another, and the check on permuted labels (some minutes).
# BENCH_THREADS defaults to all cores.
BENCH_THREADS ?= $(shell nproc 2>/dev/null || echo 2)
.PHONY: bench-assess
bench-assess: system-deps
	@mkdir -p $(R_BUILD)
	@$(MAKE) --no-print-directory r-install > $(R_BUILD)/bench-install.log 2>&1 || \
	  { cat $(R_BUILD)/bench-install.log; exit 1; }
	@$(R_WITH_LIBRARY) $(RSCRIPT) bench/assess.R $(BENCH_THREADS)

# The selected signature against cv.glmnet on the same 5 x 4 outer splits of
# Golub, both ALL questions, the Singh prostate and the Alon colon sets:
# held-out error, AUC, size, Jaccard stability and seconds
# (bench/signature.R; sets whose data package is missing are skipped).
.PHONY: bench-signature
bench-signature: system-deps
	@mkdir -p $(R_BUILD)
	@$(MAKE) --no-print-directory r-install > $(R_BUILD)/bench-install.log 2>&1 || \
	  { cat $(R_BUILD)/bench-install.log; exit 1; }
	@$(R_WITH_LIBRARY) $(RSCRIPT) bench/signature.R $(BENCH_THREADS)

# How far the selected set moves from seed to seed, for each step rule
# (bench/seed_spread.R: brevane() with seeds 1..10 on Golub and ALL BCR/ABL).
.PHONY: bench-seeds
bench-seeds: system-deps
	@mkdir -p $(R_BUILD)
	@$(MAKE) --no-print-directory r-install > $(R_BUILD)/bench-install.log 2>&1 || \
	  { cat $(R_BUILD)/bench-install.log; exit 1; }
	@$(R_WITH_LIBRARY) $(RSCRIPT) bench/seed_spread.R $(BENCH_THREADS)

# brevane_stability() against stabs::stabsel() with the glmnet lasso, the same
# q and PFER, on ALL BCR/ABL vs NEG and Golub (bench/stability.R).
.PHONY: bench-stability
bench-stability: system-deps
	@mkdir -p $(R_BUILD)
	@$(MAKE) --no-print-directory r-install > $(R_BUILD)/bench-install.log 2>&1 || \
	  { cat $(R_BUILD)/bench-install.log; exit 1; }
	@$(R_WITH_LIBRARY) $(RSCRIPT) bench/stability.R 4

# Redraws the README's figure with plot() and checks that the README shows
# what its quick start prints; the vignette's figures are drawn whenever the
# vignette is built.
.PHONY: r-figures
r-figures: $(R_INSTALLED)
	$(R_WITH_LIBRARY) $(RSCRIPT) R-package/tools/readme-figure.R

# Regenerates the committed glue registration (R/cpp11.R, src/cpp11.cpp) and
# the roxygen2 documentation (man/, NAMESPACE).
r-docs:
	cd R-package && $(RSCRIPT) -e 'cpp11::cpp_register()' \
	  -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)'
