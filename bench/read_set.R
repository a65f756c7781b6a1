# Reads a data set as export_data.R and `brevane_bench synthetic-data` write
# it (NAME.bin, little-endian): the sizes (samples, genes) as two 4-byte
# integers, the labels (1 positive, 0 negative), then the values sample
# after sample as 8-byte doubles. Returns the samples x genes matrix and the
# labels.
read_set <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  dims <- readBin(con, "integer", 2, size = 4, endian = "little")
  labels <- readBin(con, "integer", dims[1], size = 4, endian = "little")
  x <- readBin(con, "double", dims[1] * dims[2], size = 8, endian = "little")
  list(x = matrix(x, nrow = dims[1], ncol = dims[2], byrow = TRUE), labels = labels)
}

# A set by name, as the R benchmarks take it: NAME reads DIR/NAME.bin, nNpP
# makes N samples (half positive) x P genes of N(0, 1) values with the first
# 10 genes shifted 1 sd in the positive class (synthetic_grid.R's sets).
# Returns x with gene names and y as a two-level factor.
bench_set <- function(dir, name) {
  sizes <- regmatches(name, regexec("^n([0-9]+)p([0-9]+)$", name))[[1]]
  if (length(sizes) == 3) {
    n <- as.integer(sizes[2])
    p <- as.integer(sizes[3])
    set.seed(1)
    y <- factor(rep(c("neg", "pos"), length.out = n), levels = c("neg", "pos"))
    x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, sprintf("g%05d", seq_len(p))))
    x[y == "pos", 1:10] <- x[y == "pos", 1:10] + 1
    return(list(x = x, y = y))
  }
  data <- read_set(file.path(dir, paste0(name, ".bin")))
  colnames(data$x) <- sprintf("g%05d", seq_len(ncol(data$x)))
  list(x = data$x, y = factor(data$labels, levels = c(0, 1)))
}

# The kernels' path in this process: the best the processor offers, capped
# by BREVANE_ISA (portable, avx2, avx512), as the library chooses it.
isa_path <- function() {
  flags <- grep("^flags", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)[1]
  offered <- if (is.na(flags)) {
    "portable"
  } else if (grepl(" avx512f( |$)", flags) && grepl(" avx512bw( |$)", flags)) {
    "avx512"
  } else if (grepl(" avx2( |$)", flags)) {
    "avx2"
  } else {
    "portable"
  }
  paths <- c("portable", "avx2", "avx512")
  cap <- match(Sys.getenv("BREVANE_ISA", "avx512"), paths, nomatch = length(paths))
  paths[min(match(offered, paths), cap)]
}
