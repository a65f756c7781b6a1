# The library's sources, relative to src/. Read by CMakeLists.txt and by the
# R package's Makevars, so both build exactly the same code.
BREVANE_SOURCES = \
  numeric/arrays.cpp \
  numeric/random.cpp \
  numeric/index_sort.cpp \
  trainer/model_state.cpp \
  trainer/factor_cache.cpp \
  trainer/active_block.cpp \
  trainer/violator_search.cpp \
  trainer/sweep_screen.cpp \
  trainer/coordinate_step.cpp \
  trainer/training_loop.cpp \
  trainer/cyclic_solver.cpp \
  trainer/path_extrapolation.cpp \
  trainer/validation.cpp \
  trainer/exp_kernel.cpp \
  trainer/cpu_features.cpp \
  experiments/fold_split.cpp \
  experiments/chain_runner.cpp \
  experiments/chain_batch.cpp \
  experiments/worker_thread.cpp \
  experiments/count_ranking.cpp \
  experiments/column_frame.cpp \
  experiments/chain.cpp \
  experiments/forward_selection.cpp \
  experiments/drivers.cpp \
  experiments/entry_points.cpp
