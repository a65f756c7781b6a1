# Writes the benchmark's real data sets into one directory (argument 1), each
# as NAME.bin: int32 nsamples, int32 ngenes, int32 labels[nsamples] (1 for the
# positive class, 0 otherwise), then float64 X row-major with samples in rows,
# all little-endian. The C++ benchmark and glmnet_bench.R both read these.
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1) args[1] else "build-bench/data"
dir.create(out, recursive = TRUE, showWarnings = FALSE)

write_set <- function(name, X, labels) {
  stopifnot(is.matrix(X), nrow(X) == length(labels), all(is.finite(X)))
  storage.mode(X) <- "double"
  path <- file.path(out, paste0(name, ".bin"))
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(as.integer(dim(X)), con, size = 4, endian = "little")
  writeBin(as.integer(labels), con, size = 4, endian = "little")
  writeBin(as.vector(t(X)), con, size = 8, endian = "little")  # row by row
  cat(sprintf("  %-12s %4d samples x %5d genes, %d positive\n", name, nrow(X), ncol(X),
              sum(labels == 1)))
}

suppressPackageStartupMessages({
  library(multtest)
  library(Biobase)
  library(ALL)
})

cat("Exporting data sets to", out, "\n")
data(golub, package = "multtest")
write_set("golub", t(golub), as.integer(golub.cl == 1))  # AML positive

data(ALL, package = "ALL")
bt <- as.character(pData(ALL)$BT)
X <- t(exprs(ALL))
write_set("all_bt", X, as.integer(substr(bt, 1, 1) == "T"))  # T-cell positive

mol <- as.character(pData(ALL)$mol.biol)
keep <- substr(bt, 1, 1) == "B" & mol %in% c("BCR/ABL", "NEG")
write_set("all_bcr", X[keep, , drop = FALSE], as.integer(mol[keep] == "BCR/ABL"))
