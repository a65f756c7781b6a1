# Draws man/figures/README-plot.png with plot() of the README's quick start,
# and checks that the README shows what that quick start prints. Run from the
# repository root with the package installed (make r-figures does both).
library(brevane)
data(golub)
r <- brevane(golub$x, golub$y)
grDevices::png("R-package/man/figures/README-plot.png", width = 9, height = 3.6, units = "in",
               res = 110)
plot(r)
invisible(grDevices::dev.off())

printed <- utils::capture.output(print(r))
readme <- readLines("README.md")
start <- which(readme == printed[1])
shown <- if (length(start) == 1) readme[start - 1 + seq_along(printed)] else character()
if (!identical(shown, printed)) {
  stop("README.md does not show what the quick start prints; it prints:\n",
       paste(printed, collapse = "\n"), call. = FALSE)
}
cat("README-plot.png redrawn; README.md shows the quick start's output\n")
