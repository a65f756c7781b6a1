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
