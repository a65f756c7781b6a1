# Peak memory of brevane() against the size of its input, for the same data
# as a dense matrix, a dgCMatrix and an HDF5-backed DelayedMatrix.
#
# Each measurement runs in a fresh R process: it loads the packages, reads
# the input (dense and sparse from an RDS file, HDF5 opened on its file),
# runs a small warm-up so that every namespace and method a run touches is
# loaded, collects the garbage, resets the kernel's peak resident size
# (/proc/self/clear_refs) and takes the resident size as the baseline. The
# figure is the peak above that baseline, in copies of the dense input
# (8 n p bytes). With --stages the peak of each stage of a run is measured
# on its own (reading x, the checks, the ranking, the selection); run with
# MALLOC_MMAP_THRESHOLD_=65536 in the environment, so that each stage's
# large blocks go back to the system when freed and the next stage's
# baseline holds none of them.
#
# Usage: Rscript bench/memory_bench.R [DIR] [--stages] [--threads N,N,...] [--data NAME]
#          [--inputs dense,sparse,hdf5,hdf5-chunked]
# The data are ALL (Bioconductor) BCR/ABL against NEG (all_bcr) and a
# synthetic 200 x 50,000 set (synthetic: Gaussian values, the first 50 genes
# shifted by half a standard deviation between the classes), where the
# fixed overheads weigh less beside the data; --data runs one of them. DIR
# holds the input files and memory.result.csv (a temporary directory unless
# given). Linux only.
`%||%` <- function(a, b) if (is.null(a)) b else a
args <- commandArgs(trailingOnly = TRUE)
stages <- "--stages" %in% args
value_of <- function(flag) {
  at <- match(flag, args)
  if (is.na(at)) NULL else args[at + 1]
}
threads <- if (is.null(value_of("--threads"))) c(1L, parallel::detectCores()) else {
  as.integer(strsplit(value_of("--threads"), ",")[[1]])
}
sets <- value_of("--data") %||% c("all_bcr", "synthetic")
kinds <- strsplit(value_of("--inputs") %||% "dense,sparse,hdf5,hdf5-chunked", ",")[[1]]
flags <- match(c("--threads", "--data", "--inputs"), args)
valued <- flags[!is.na(flags)] + 1
rest <- args[!args %in% c("--stages", "--threads", "--data", "--inputs") &
               !seq_along(args) %in% valued]
dir <- if (length(rest)) rest[1] else tempfile("brevane-memory")
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

if (!file.exists("/proc/self/clear_refs")) stop("memory_bench.R needs Linux's /proc/self/clear_refs")

suppressPackageStartupMessages(library(HDF5Array))

# The samples x genes matrix and labels of a set.
read_set <- function(name) {
  if (name == "all_bcr") {
    suppressPackageStartupMessages(library(ALL))
    data(ALL, envir = environment())
    keep <- ALL$mol.biol %in% c("BCR/ABL", "NEG")
    return(list(x = t(Biobase::exprs(ALL)[, keep]),
                y = factor(as.character(ALL$mol.biol[keep]), levels = c("NEG", "BCR/ABL")),
                title = "ALL BCR/ABL vs NEG"))
  }
  set.seed(20261226)
  n <- 200
  p <- 50000
  y <- factor(rep(c("a", "b"), each = n / 2))
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, sprintf("g%05d", seq_len(p))))
  x[y == "b", 1:50] <- x[y == "b", 1:50] + 0.5
  list(x = x, y = y, title = "synthetic")
}

# Writes the set's inputs into its directory: the dense matrix and the
# dgCMatrix as RDS files, HDF5 with writeHDF5Array()'s default chunks
# (about a million values each, which on ALL also split the samples) and
# with chunks of 256 genes; the labels.
write_inputs <- function(set, where) {
  dir.create(where, showWarnings = FALSE, recursive = TRUE)
  x <- set$x
  saveRDS(list(x = x, y = set$y), file.path(where, "dense.rds"))
  saveRDS(list(x = as(x, "CsparseMatrix"), y = set$y), file.path(where, "sparse.rds"))
  for (file in c("x.h5", "x-chunked.h5")) {
    unlink(file.path(where, file))
    invisible(HDF5Array::writeHDF5Array(x, file.path(where, file), "x", with.dimnames = TRUE,
                                        chunkdim = if (file == "x-chunked.h5") c(nrow(x), 256L)))
  }
  saveRDS(set$y, file.path(where, "labels.rds"))
}

# The child's program: baseline and peak in kB, per stage.
child <- function(kind, dir, threads, stages) {
  suppressPackageStartupMessages({
    library(brevane)
    if (kind != "dense") library(Matrix)
    if (kind != "dense" && kind != "sparse") library(HDF5Array)
  })
  kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  reset_peak <- function() {
    invisible(gc(full = TRUE))
    writeLines("5", "/proc/self/clear_refs")
    kb("VmRSS")
  }
  if (kind %in% c("hdf5", "hdf5-chunked")) {
    x <- HDF5Array::HDF5Array(file.path(dir, paste0(sub("hdf5", "x", kind), ".h5")), "x")
    y <- readRDS(file.path(dir, "labels.rds"))
  } else {
    data <- readRDS(file.path(dir, paste0(kind, ".rds")))
    x <- data$x
    y <- data$y
    rm(data)
  }
  # The warm-up: a run on a few genes of the same kind of input.
  suppressWarnings(brevane(x[, 1:40], y, nexperiments = 2, threads = threads, progress = FALSE))
  measure <- function(job) {
    base <- reset_peak()
    value <- job()
    list(value = value, extra = kb("VmHWM") - base)
  }
  if (!stages) {
    run <- measure(function() {
      brevane(x, y, seed = 1, threads = threads, progress = FALSE)
    })
    # What the run found, to set beside the dense matrix's.
    selection <- run$value
    selection$call <- NULL
    selection$ranking <- as.data.frame(selection$ranking)
    return(list(extra = c(brevane = run$extra), result = selection))
  }
  call <- quote(brevane())
  read <- measure(function() brevane:::sample_matrix(x, NULL, call))$extra
  checks <- measure(function() {
    # brevane()'s own frame: its defaults, and the arguments of the run.
    formals <- formals(brevane)
    args <- new.env(parent = asNamespace("brevane"))
    for (name in setdiff(names(formals), c("x", "y", "..."))) {
      assign(name, eval(formals[[name]], args), envir = args)
    }
    given <- list(x = x, y = y, seed = 1, threads = threads, progress = FALSE)
    for (name in names(given)) assign(name, given[[name]], envir = args)
    brevane:::check_brevane_arguments(args, FALSE, FALSE, TRUE, call)
  })
  run <- checks$value
  ranking <- measure(function() brevane:::rank_genes(run$problem, run$cv, run$options, call))
  selection <- measure(function() {
    brevane:::select_genes(run$problem, ranking$value, run$cv,
                           brevane:::default_maxgenes(ranking$value), run$options, call)
  })
  list(extra = c(reading = read, checks = checks$extra, ranking = ranking$extra,
                 selection = selection$extra))
}

rows <- list()
for (name in sets) {
  set <- read_set(name)
  where <- file.path(dir, name)
  write_inputs(set, where)
  input_bytes <- 8 * as.double(nrow(set$x)) * ncol(set$x)
  cat(sprintf("%s: %d samples x %d genes; the dense input is %.1f MB.\n", set$title,
              nrow(set$x), ncol(set$x), input_bytes / 2^20))
  rm(set)
  dense_result <- NULL
  for (kind in kinds) {
    for (t in threads) {
      measured <- callr::r(child, list(kind, where, t, stages))
      extra <- measured$extra
      copies <- extra * 1024 / input_bytes
      if (is.null(dense_result)) dense_result <- measured$result
      same <- if (is.null(measured$result)) NA else identical(measured$result, dense_result)
      rows[[length(rows) + 1]] <- data.frame(data = name, input = kind, threads = t,
                                             stage = names(extra), input_mb = round(input_bytes / 2^20, 1),
                                             extra_mb = round(extra / 1024, 1),
                                             copies = round(copies, 2),
                                             same_as_dense = same)
    }
  }
}
table <- do.call(rbind, rows)
cat(paste("Peak resident memory of brevane() above the baseline, in MB and in copies of the",
          "dense input (input_mb), and whether the run's result is that of the dense matrix",
          "on one thread:\n"))
print(table, row.names = FALSE)
utils::write.csv(table, file.path(dir, "memory.result.csv"), row.names = FALSE)
