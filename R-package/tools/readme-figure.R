# Draws man/figures/README-plot.png, the figure of the README's R session.
# Run from the repository root with the package installed (make r-install):
#   R_LIBS=R-library Rscript R-package/tools/readme-figure.R
library(brevane)
data(golub)
r <- brevane(golub$x, golub$y)
grDevices::png("R-package/man/figures/README-plot.png", width = 1500, height = 520, res = 110)
plot(r)
invisible(grDevices::dev.off())
