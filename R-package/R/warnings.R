# Warnings about results that say nothing.

warn_brevane <- function(class, message, call) {
  condition <- structure(
    class = c(class, "brevane_warning", "warning", "condition"),
    list(message = message, call = call)
  )
  warning(condition)
}

# Selection counts all 0: no fold model at any experiment's best gamma holds
# a gene, so the ranking orders nothing. When the fold models at every grid
# point are empty too, no fit left the empty model at all.
warn_empty_models <- function(ranking, problem, cv, call) {
  if (any(ranking$count > 0)) return(invisible())
  run <- ranking_run(ranking)
  flat <- all(run$model_sizes == 0)
  derived_max <- derive_gamma_max(problem, cv$k)
  warn_brevane("brevane_empty_models", sprintf(paste(
    "%s, so the error rates and the selection counts of 0 say nothing about the genes.",
    "Likely causes: `tolerance` too large (%s); a gamma grid above the data's gamma_max",
    "(the grid runs from %s to %s; the data's gamma_max is %s: lower `gamma_min` and",
    "`gamma_max`, or leave them to be derived); or values of `x` too small (largest",
    "magnitude %s: rescale `x`)."),
    if (flat) "Every fold model at every grid point is empty (no gene entered any fit)"
    else "Every fold model at each experiment's best gamma is empty",
    format_number(cv$tolerance), format_number(min(run$grid)), format_number(max(run$grid)),
    format_number(derived_max), format_number(largest_magnitude(problem))), call)
}

# The selection's model holds no gene: its step's error is that of the bias
# alone, and says nothing about the genes.
warn_empty_selection <- function(model, problem, cv, grid, call) {
  warn_brevane("brevane_empty_models", sprintf(paste(
    "The selected model is empty (no gene entered it at gamma %s), so the selection's",
    "error rate says nothing about the genes. Likely causes: `tolerance` too large (%s); a",
    "gamma grid above the data's gamma_max (the grid runs from %s to %s; the data's",
    "gamma_max is %s: lower `gamma_min` and `gamma_max`, or rank these data with",
    "findcounts() and leave the grid to be derived); or `x` without information about `y`."),
    format_number(model$gamma), format_number(cv$tolerance), format_number(min(grid)),
    format_number(max(grid)), format_number(derive_gamma_max(problem, cv$k, run_frame(cv)))),
    call)
}
