# Makes data/golub.rda from the multtest package's copy of the Golub et al.
# (1999) leukemia training data. Run from R-package/:
#   Rscript data-raw/golub.R
data("golub", package = "multtest", envir = environment())

x <- t(golub)  # multtest stores genes in rows; brevane takes samples in rows
colnames(x) <- make.unique(golub.gnames[, 3])
rownames(x) <- NULL
stopifnot(dim(x) == c(38, 3051), all(golub.cl %in% c(0, 1)))
y <- factor(ifelse(golub.cl == 1, "AML", "ALL"), levels = c("ALL", "AML"))
stopifnot(sum(y == "ALL") == 27, sum(y == "AML") == 11)

golub <- list(x = x, y = y)
save(golub, file = "data/golub.rda", compress = "xz", version = 2)
