# Brevane on the Golub et al. (1999) leukemia training data: rank the genes,
# grow gene sets in ranking order, and fit the final model.
library(brevane)
data(golub)
cat(sprintf("Golub training data: %d samples (%s), %d genes\n\n", nrow(golub$x),
            paste(names(table(golub$y)), table(golub$y), sep = " ", collapse = ", "),
            ncol(golub$x)))

started <- proc.time()[["elapsed"]]
selection <- brevane(golub$x, golub$y)
elapsed <- proc.time()[["elapsed"]] - started

cat("Top-ranked genes (selection counts over 10 x 5-fold cross-validation):\n")
print(head(as.data.frame(selection$ranking), 15), row.names = FALSE)

cat(sprintf("\nSelected set: %d genes, cross-validated error rate %.4f at gamma %.4g\n",
            selection$best_step, selection$best_error, selection$best_gamma))
print(names(selection$genes))

cat("\n")
print(selection)

predicted <- predict(selection, golub$x, type = "class")
cat("\nTraining samples, predicted vs actual class:\n")
print(table(predicted = predicted, actual = golub$y))
cat(sprintf("\nRun time: %.1f s on %d threads\n", elapsed, default_threads()))

output <- Sys.getenv("BREVANE_DEMO_OUTPUT", tempdir())
dir.create(output, showWarnings = FALSE, recursive = TRUE)
png_file <- file.path(output, "golub.png")
grDevices::png(png_file, width = 1500, height = 520, res = 110)
plot(selection)
invisible(grDevices::dev.off())
cat(sprintf("Plots written to %s\n", png_file))
