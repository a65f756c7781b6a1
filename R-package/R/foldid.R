# Folds the user gives (`foldid`, as cv.glmnet takes them): the outer splits
# of brevane_assess() and the inner splits of findcounts(), findgenes() and
# brevane(), checked here in one way for both.

# `foldid` as an nsamples x nruns integer matrix of fold numbers 1..k: one
# vector of fold numbers per sample, or a list of them (one per repetition
# or experiment, `unit` in the messages). Every fold must be non-empty and
# every training set must hold both classes; every run has the same k.
check_foldid <- function(foldid, problem, unit, call) {
  n <- problem$nsamples
  runs <- if (is.list(foldid) && !is.data.frame(foldid)) foldid else list(foldid)
  if (!length(runs)) abort_input(sprintf("`foldid` must hold at least one %s's folds.", unit), call)
  expected <- sprintf(paste(
    "`foldid` must be a vector of fold numbers 1, 2, ..., k, one per sample (%d), or a list",
    "of such vectors, one per %s"), n, unit)
  ks <- integer(length(runs))
  for (r in seq_along(runs)) {
    ids <- runs[[r]]
    where <- if (length(runs) > 1) sprintf(" (%s %d)", unit, r) else ""
    if (is.factor(ids) || !is.numeric(ids) || length(ids) != n || anyNA(ids) ||
        any(ids != round(ids)) || any(ids < 1)) {
      abort_input(sprintf("%s; got %s%s.", expected, describe_value(ids), where), call)
    }
    k <- as.integer(max(ids))
    empty <- setdiff(seq_len(k), ids)
    if (k < 2 || length(empty)) {
      abort_input(sprintf(
        "`foldid` must number its folds 1 to k (at least 2), none empty; fold%s %s %s empty%s.",
        if (length(empty) > 1) "s" else "", paste(if (k < 2) 2 else empty, collapse = ", "),
        if (length(empty) > 1) "are" else "is", where), call)
    }
    for (f in seq_len(k)) {
      missing_class <- setdiff(c(1L, -1L), problem$labels[ids != f])
      if (length(missing_class)) {
        class <- if (missing_class[1] == 1L) problem$classes$positive else problem$classes$negative
        abort_input(sprintf(paste(
          "`foldid` must leave both classes in every training set: fold %d holds every",
          "sample of '%s'%s."), f, class, where), call)
      }
    }
    ks[r] <- k
  }
  if (length(unique(ks)) > 1) {
    abort_input(sprintf("`foldid` must have the same number of folds in every %s; got %s.", unit,
                        paste(ks, collapse = ", ")), call)
  }
  matrix(as.integer(unlist(runs, use.names = FALSE)), nrow = n)
}

# A setting given beside `foldid` must say what `foldid` says.
check_foldid_agrees <- function(value, arg, implied, what, call) {
  if (is.null(value) || identical(as.double(value), as.double(implied))) return(invisible())
  abort_input(sprintf("`%s` (%s) contradicts `foldid`, which has %d %s; give one of them.", arg,
                      describe_value(value), implied,
                      if (implied == 1) sub("s$", "", what) else what), call)
}

# The inner splits of a run given as `foldid`: the number of experiments
# and folds they imply (`nexperiments` and `k`, given too, must agree), and
# the folds as the library takes them, one integer vector per experiment.
# The library's stratified splits need k at most the smaller class; given
# folds are held to the same bound.
run_foldid <- function(foldid, problem, nexperiments, k, call) {
  ids <- check_foldid(foldid, problem, "experiment", call)
  check_foldid_agrees(nexperiments, "nexperiments", ncol(ids), "experiments", call)
  check_foldid_agrees(k, "k", max(ids), "folds", call)
  sizes <- problem$classes$sizes
  if (max(ids) > min(sizes)) {
    abort_input(sprintf(paste(
      "`foldid` has %d folds, more than the %d samples of the smaller class '%s'; give at",
      "most %d folds."), max(ids), min(sizes), names(sizes)[which.min(sizes)], min(sizes)), call)
  }
  list(nexperiments = ncol(ids), k = max(ids),
       fold_ids = lapply(seq_len(ncol(ids)), function(e) ids[, e]))
}
