# Hostile input: a table of mutations of one small valid problem, expanded
# into calls of findcounts(), findgenes(), brevane() and brevane_fit(), and
# run one after another in a child R process so that a crash or a hang of
# any call shows as that call's failure instead of ending the test run.

hostile_functions <- c("findcounts", "findgenes", "brevane", "brevane_fit")
cv_functions <- c("findcounts", "findgenes", "brevane")
selection_functions <- c("findgenes", "brevane")

# 24 samples (14 ALL, 10 AML) x 40 genes of the Golub data, with small
# settings: each valid call takes milliseconds.
hostile_base <- function() {
  rows <- c(1:14, 28:37)
  list(
    x = golub$x[rows, 1:40],
    y = droplevels(golub$y[rows]),
    cv = list(nexperiments = 1, ngammas = 3, k = 3, threads = 1, progress = FALSE),
    fit = list(gamma = 2)
  )
}

# Set library faults aside while they are open (each names its fault), so
# that the rest of the table stays a working guard; BREVANE_KNOWN_FAULTS=true
# runs them as well.
known_faults_enabled <- function() isTRUE(as.logical(Sys.getenv("BREVANE_KNOWN_FAULTS", "false")))

# One mutation: `change(p, draw)` edits the problem p (x, y, args, fun,
# ranking) for function p$fun; `expect` is "error" (an input error whose
# message matches `pattern`), "result" (a valid result) or "either"; `fault`
# names the open fault its calls of the functions `fault_in` run into.
mutation <- function(name, targets, change, expect, pattern = NULL, draws = 1, fault = NULL,
                     fault_in = targets) {
  stopifnot(expect %in% c("error", "result", "either"), all(targets %in% hostile_functions),
            expect == "result" || !is.null(pattern))
  list(name = name, targets = targets, change = change, expect = expect, pattern = pattern,
       draws = draws, fault = fault, fault_in = fault_in)
}

set_x <- function(value) function(p, draw) { p$x <- value; p }
set_y <- function(value) function(p, draw) { p$y <- value; p }
set_args <- function(...) {
  values <- list(...)
  function(p, draw) {
    for (name in names(values)) p$args[name] <- values[name]
    p
  }
}
# A value given as gamma to brevane_fit() and as one or both grid ends to
# the runs.
set_gamma <- function(value, ends = c("gamma_min", "gamma_max")) {
  function(p, draw) {
    if (p$fun == "brevane_fit") {
      p$args["gamma"] <- list(value)
    } else {
      for (end in ends) p$args[end] <- list(value)
    }
    p
  }
}
scale_x <- function(factor) function(p, draw) { p$x <- p$x * factor; p }

random_cells <- function(x, n) {
  cbind(sample(nrow(x), n, replace = TRUE), sample(ncol(x), n, replace = TRUE))
}
put_values <- function(value, n) {
  function(p, draw) {
    p$x[random_cells(p$x, n)] <- value
    p
  }
}

hostile_mutations <- function(base, rankings) {
  every <- hostile_functions
  cv <- cv_functions
  selection <- selection_functions
  x <- base$x
  y <- base$y
  n <- nrow(x)
  ngenes <- ncol(x)
  smaller <- min(table(y))
  # Genes the base models hold, and one they do not.
  in_models <- unique(c(unname(brevane_fit(x, y, gamma = base$fit$gamma)$genes),
                        unname(rankings$selection$model$genes)))
  outside <- setdiff(seq_len(ngenes), in_models)[1]
  factor_matrix <- factor(ifelse(x > stats::median(x), "hi", "lo"))
  dim(factor_matrix) <- dim(x)
  list_matrix <- matrix(as.list(x), nrow(x))
  with_text <- as.data.frame(x)
  with_text$note <- rep("a", n)
  three <- factor(c(rep("ALL", 10), rep("AML", 10), rep("CLL", 4)))
  unused_level <- factor(rep("ALL", n), levels = c("ALL", "AML"))
  list(
    # Types of x.
    mutation("character matrix", every, set_x(matrix(as.character(x), n)), "error", "`x`"),
    mutation("factor matrix", every, set_x(factor_matrix), "error", "`x`"),
    mutation("list matrix", every, set_x(list_matrix), "error", "`x`"),
    mutation("complex matrix", every, set_x(x + 0i), "error", "`x`"),
    mutation("list", every, set_x(as.list(as.data.frame(x))), "error", "`x`"),
    mutation("NULL x", every, set_x(NULL), "error", "`x`"),
    mutation("vector x", every, set_x(as.vector(x)), "error", "`x`"),
    mutation("3-d array", every, set_x(array(x, c(n, ngenes, 1))), "error", "`x`"),
    mutation("function x", every, set_x(mean), "error", "`x`"),
    mutation("data.frame with a text column", every, set_x(with_text), "error", "`x`"),
    mutation("integer matrix", every, function(p, draw) {
      p$x <- round(p$x * 100)
      storage.mode(p$x) <- "integer"
      p
    }, "result"),
    mutation("logical matrix", every, function(p, draw) {
      p$x <- p$x > stats::median(p$x)
      p
    }, "result"),
    mutation("data.frame", every, function(p, draw) { p$x <- as.data.frame(p$x); p }, "result"),

    # Shapes.
    mutation("one sample", every, function(p, draw) {
      keep <- sample(n, 1)
      p$x <- p$x[keep, , drop = FALSE]
      p$y <- p$y[keep]
      p
    }, "error", "`x`|`y`", draws = 2),
    mutation("one sample per class", every, function(p, draw) {
      keep <- c(sample(which(p$y == "ALL"), 1), sample(which(p$y == "AML"), 1))
      p$x <- p$x[keep, , drop = FALSE]
      p$y <- p$y[keep]
      p
    }, "either", "`x`|`y`|`k`", draws = 2),
    mutation("no samples", every, function(p, draw) {
      p$x <- p$x[0, , drop = FALSE]
      p$y <- p$y[0]
      p
    }, "error", "`x`"),
    mutation("no genes", every, function(p, draw) { p$x <- p$x[, 0, drop = FALSE]; p },
             "error", "`x`"),
    mutation("one gene", every, function(p, draw) {
      p$x <- p$x[, sample(ngenes, 1), drop = FALSE]
      p
    }, "result", draws = 2),
    mutation("two genes", every, function(p, draw) {
      p$x <- p$x[, sample(ngenes, 2), drop = FALSE]
      p
    }, "result", draws = 2),

    # Non-finite values.
    mutation("NA in x", every, put_values(NA, 1), "error", "`x`", draws = 3),
    mutation("NaN in x", every, put_values(NaN, 2), "error", "`x`", draws = 3),
    mutation("Inf in x", every, put_values(Inf, 1), "error", "`x`", draws = 3),
    mutation("-Inf in x", every, put_values(-Inf, 3), "error", "`x`", draws = 2),
    mutation("NA in an integer matrix", every, function(p, draw) {
      p$x <- round(p$x * 100)
      storage.mode(p$x) <- "integer"
      p$x[random_cells(p$x, 1)] <- NA
      p
    }, "error", "`x`", draws = 2),

    # Values: constant genes, constant data, extreme scales.
    mutation("zero-variance genes", every, function(p, draw) {
      genes <- sample(ngenes, 10)
      p$x[, genes] <- rep(stats::rnorm(10), each = n)
      p
    }, "result", draws = 2),
    mutation("all-zero matrix", every, function(p, draw) { p$x[] <- 0; p }, "either", "`x`"),
    mutation("constant matrix", every, function(p, draw) { p$x[] <- 7; p }, "either", "`x`"),
    mutation("all-zero matrix, given grid", every, function(p, draw) {
      p$x[] <- 0
      if (p$fun != "brevane_fit") p$args[c("gamma_min", "gamma_max")] <- list(0.1, 1)
      p
    }, "result"),
    mutation("huge values (1e150)", every, scale_x(1e150), "result"),
    mutation("huge values (1e150) at a gamma of their scale", every, function(p, draw) {
      p$x <- p$x * 1e150
      if (p$fun == "brevane_fit") p$args$gamma <- 1e150 else {
        p$args[c("gamma_min", "gamma_max")] <- list(5e149, 5e150)
      }
      p
    }, "result"),
    mutation("tiny values (1e-300)", every, scale_x(1e-300), "result"),
    mutation("values beyond overflow (1e300)", every, scale_x(1e300), "error", "`x`"),
    mutation("one huge value", every, function(p, draw) {
      p$x[random_cells(p$x, 1)] <- 1e150
      p
    }, "result", draws = 2),

    # Labels.
    mutation("one label short", every, set_y(y[-1]), "error", "`y`"),
    mutation("one label too many", every, set_y(c(y, y[1])), "error", "`y`"),
    mutation("NULL y", every, set_y(NULL), "error", "`y`"),
    mutation("list y", every, set_y(as.list(y)), "error", "`y`"),
    mutation("matrix y", every, set_y(matrix(as.integer(y == "AML"), n)), "error", "`y`"),
    mutation("data.frame y", every, set_y(data.frame(y = y)), "error", "`y`"),
    mutation("one class", every, set_y(rep("ALL", n)), "error", "`y`"),
    mutation("an empty class", every, set_y(unused_level), "error", "`y`"),
    mutation("three classes", every, set_y(three), "error", "`y`"),
    mutation("NA label", every, function(p, draw) { p$y[sample(n, 1)] <- NA; p }, "error", "`y`",
             draws = 2),
    mutation("labels 1/2", every, set_y(as.integer(y)), "error", "`y`"),
    mutation("labels 0/1 with a 3", every, set_y(replace(as.integer(y == "AML"), 1, 3L)),
             "error", "`y`"),
    mutation("logical labels", every, set_y(y == "AML"), "result"),
    mutation("-1/+1 labels", every, set_y(ifelse(y == "AML", 1, -1)), "result"),
    mutation("positive not a class", every, set_args(positive = "CLL"), "error", "`positive`"),
    mutation("positive NA", every, set_args(positive = NA), "error", "`positive`"),
    mutation("positive of length 2", every, set_args(positive = c("ALL", "AML")), "error",
             "`positive`"),
    mutation("positive = first class", every, set_args(positive = "ALL"), "result"),

    # Gene names.
    mutation("no gene names", every, function(p, draw) { colnames(p$x) <- NULL; p }, "result"),
    mutation("NA and empty gene names", every, function(p, draw) {
      colnames(p$x)[sample(ngenes, 2)] <- c(NA, "")
      p
    }, "result", draws = 2),
    mutation("duplicated gene names", every, function(p, draw) {
      pair <- sample(ngenes, 2)
      colnames(p$x)[pair[2]] <- colnames(p$x)[pair[1]]
      p
    }, "either", "`x`", draws = 3),
    mutation("duplicated names of model genes", every, function(p, draw) {
      # Predictions find genes by name: a model gene named after another gene.
      colnames(p$x)[in_models[(draw - 1) %% length(in_models) + 1]] <- colnames(p$x)[outside]
      p
    }, "either", "`x`", draws = 3),
    mutation("all gene names the same", every, function(p, draw) {
      colnames(p$x) <- rep("probe", ngenes)
      p
    }, "either", "`x`"),

    # Folds.
    mutation("k = 1", cv, set_args(k = 1), "error", "`k`"),
    mutation("k = 0", cv, set_args(k = 0), "error", "`k`"),
    mutation("k = -3", cv, set_args(k = -3), "error", "`k`"),
    mutation("k = 2.5", cv, set_args(k = 2.5), "error", "`k`"),
    mutation("k = NA", cv, set_args(k = NA), "error", "`k`"),
    mutation("k = Inf", cv, set_args(k = Inf), "error", "`k`"),
    mutation("k as text", cv, set_args(k = "3"), "error", "`k`"),
    mutation("k of length 2", cv, set_args(k = c(3, 4)), "error", "`k`"),
    mutation("k = 1e10", cv, set_args(k = 1e10), "error", "`k`"),
    mutation("k = 2", cv, set_args(k = 2), "result"),
    mutation("k = the smaller class", cv, set_args(k = smaller), "result"),
    mutation("k above the smaller class", cv, set_args(k = smaller + 1), "error", "`k`"),
    mutation("k = the number of samples", cv, set_args(k = n), "error", "`k`"),
    mutation("k above the number of samples", cv, set_args(k = n + 1), "error", "`k`"),
    mutation("k far above the number of samples", cv, set_args(k = 1e6), "error", "`k`"),

    # Other run settings.
    mutation("nexperiments = 0", cv, set_args(nexperiments = 0), "error", "`nexperiments`"),
    mutation("nexperiments = 1.5", cv, set_args(nexperiments = 1.5), "error",
             "`nexperiments`"),
    mutation("nexperiments = NA", cv, set_args(nexperiments = NA), "error", "`nexperiments`"),
    mutation("nexperiments = 2", cv, set_args(nexperiments = 2), "result"),
    mutation("ngammas = 0", cv, set_args(ngammas = 0), "error", "`ngammas`"),
    mutation("ngammas = -2", cv, set_args(ngammas = -2), "error", "`ngammas`"),
    mutation("ngammas = NaN", cv, set_args(ngammas = NaN), "error", "`ngammas`"),
    mutation("ngammas = 1", cv, set_args(ngammas = 1), "result"),
    mutation("threads = 0", cv, set_args(threads = 0), "error", "`threads`"),
    mutation("threads = 2.5", cv, set_args(threads = 2.5), "error", "`threads`"),
    mutation("threads = NA", cv, set_args(threads = NA), "error", "`threads`"),
    mutation("threads = 1e10", cv, set_args(threads = 1e10), "error", "`threads`"),
    mutation("threads = 2", cv, set_args(threads = 2), "result"),
    mutation("threads = 64", cv, set_args(threads = 64), "result"),
    mutation("verbose = NA", cv, set_args(verbose = NA), "error", "`verbose`"),
    mutation("progress = \"yes\"", cv, set_args(progress = "yes"), "error", "`progress`"),
    mutation("assay on a matrix", every, set_args(assay = "exprs"), "error", "`assay`"),
    mutation("unknown argument", every, set_args(gamma_mx = 3), "error", "`gamma_mx`"),

    # The gamma grid (brevane_fit: gamma).
    mutation("gamma 0", every, set_gamma(0), "result"),
    mutation("gamma 1e-300", every, set_gamma(1e-300), "result"),
    mutation("gamma 1e300", every, set_gamma(1e300), "result"),
    mutation("gamma_max 1e300", cv, set_gamma(1e300, "gamma_max"), "result"),
    mutation("gamma_min 0", cv, set_gamma(0, "gamma_min"), "result"),
    mutation("gamma_min 1e300 (above the derived gamma_max)", cv,
             set_gamma(1e300, "gamma_min"), "error", "`gamma_min`"),
    mutation("gamma_min above gamma_max", cv, set_args(gamma_min = 3, gamma_max = 1), "error",
             "`gamma_min`"),
    mutation("gamma negative", every, set_gamma(-1), "error", "`gamma(_min|_max)?`"),
    mutation("gamma_max negative", cv, set_gamma(-1e-300, "gamma_max"), "error",
             "`gamma_max`"),
    mutation("gamma NA", every, set_gamma(NA), "error", "`gamma(_min|_max)?`"),
    mutation("gamma NaN", every, set_gamma(NaN), "error", "`gamma(_min|_max)?`"),
    mutation("gamma Inf", every, set_gamma(Inf), "error", "`gamma(_min|_max)?`"),
    mutation("gamma as text", every, set_gamma("1"), "error", "`gamma(_min|_max)?`"),
    mutation("gamma of length 2", every, set_gamma(c(1, 2)), "error", "`gamma(_min|_max)?`"),
    mutation("gamma NULL", "brevane_fit", set_gamma(NULL), "error", "`gamma`"),

    # Tolerances.
    mutation("tolerance 0", every, set_args(tolerance = 0), "error", "`tolerance`"),
    mutation("tolerance negative", every, set_args(tolerance = -1e-3), "error", "`tolerance`"),
    mutation("tolerance NA", every, set_args(tolerance = NA), "error", "`tolerance`"),
    mutation("tolerance Inf", every, set_args(tolerance = Inf), "error", "`tolerance`"),
    mutation("tolerance as text", every, set_args(tolerance = "0.001"), "error", "`tolerance`"),
    mutation("tolerance 1e-9", every, set_args(tolerance = 1e-9), "result"),
    mutation("tolerance 1e-15", every, set_args(tolerance = 1e-15), "result"),
    mutation("tolerance 1e-16", every, set_args(tolerance = 1e-16), "result"),
    mutation("tolerance 10", every, set_args(tolerance = 10), "error", "`tolerance`"),
    mutation("tolerance 1e300", every, set_args(tolerance = 1e300), "error", "`tolerance`"),

    # Gene set sizes.
    mutation("maxgenes 1", selection, set_args(maxgenes = 1), "result"),
    mutation("maxgenes = number of genes", selection, set_args(maxgenes = ngenes), "result"),
    mutation("maxgenes beyond the genes", selection, set_args(maxgenes = ngenes + 1), "error",
             "`maxgenes`"),
    mutation("maxgenes 1e6", selection, set_args(maxgenes = 1e6), "error", "`maxgenes`"),
    mutation("maxgenes 0", selection, set_args(maxgenes = 0), "error", "`maxgenes`"),
    mutation("maxgenes negative", selection, set_args(maxgenes = -5), "error", "`maxgenes`"),
    mutation("maxgenes NA", selection, set_args(maxgenes = NA), "error", "`maxgenes`"),
    mutation("maxgenes 2.5", selection, set_args(maxgenes = 2.5), "error", "`maxgenes`"),

    # Rankings (findgenes).
    mutation("ranking of other samples", "findgenes",
             function(p, draw) { p$ranking <- rankings$other_samples; p }, "result"),
    mutation("ranking of other genes", "findgenes",
             function(p, draw) { p$ranking <- rankings$other_genes; p }, "error", "`ranking`"),
    mutation("ranking of fewer genes", "findgenes",
             function(p, draw) { p$ranking <- rankings$fewer_genes; p }, "error", "`ranking`"),
    mutation("ranking of unnamed genes", "findgenes",
             function(p, draw) { p$ranking <- rankings$unnamed; p }, "error", "`ranking`"),
    mutation("ranking with the other positive class", "findgenes",
             function(p, draw) { p$ranking <- rankings$flipped; p }, "result"),
    mutation("ranking with no selected gene", "findgenes",
             function(p, draw) { p$ranking <- rankings$empty; p }, "result"),
    mutation("ranking as a data.frame (a gene order)", "findgenes",
             function(p, draw) { p$ranking <- as.data.frame(rankings$base); p }, "result"),
    mutation("gene order of a few names", "findgenes",
             function(p, draw) { p$ranking <- sample(colnames(p$x), 5); p }, "result"),
    mutation("gene order of columns", "findgenes",
             function(p, draw) { p$ranking <- sample(ncol(p$x)); p }, "result"),
    mutation("gene order with an unknown name", "findgenes",
             function(p, draw) { p$ranking <- c(colnames(p$x)[1:3], "control"); p }, "error",
             "`ranking`"),
    mutation("gene order with a column too many", "findgenes",
             function(p, draw) { p$ranking <- c(1, ncol(p$x) + 1); p }, "error", "`ranking`"),
    mutation("ranking NULL", "findgenes", function(p, draw) { p["ranking"] <- list(NULL); p },
             "error", "`ranking`"),
    mutation("ranking a selection", "findgenes",
             function(p, draw) { p$ranking <- rankings$selection; p }, "error", "`ranking`"),
    mutation("ranking with an NA count", "findgenes", function(p, draw) {
      p$ranking <- rankings$base
      p$ranking$count[sample(ngenes, 1)] <- NA
      p
    }, "error", "`ranking`"),
    mutation("ranking with a negative count", "findgenes", function(p, draw) {
      p$ranking <- rankings$base
      p$ranking$count[ngenes] <- -1L
      p
    }, "error", "`ranking`"),
    mutation("ranking with a repeated index", "findgenes", function(p, draw) {
      p$ranking <- rankings$base
      p$ranking$index[2] <- p$ranking$index[1]
      p
    }, "error", "`ranking`")
  )
}

# The valid rankings the ranking mutations start from, made on safe data.
hostile_rankings <- function(base) {
  run <- function(x, y = base$y, ...) {
    without_grid_warning(do.call(findcounts, c(list(x, y), utils::modifyList(base$cv, list(...)))))
  }
  unnamed <- base$x
  colnames(unnamed) <- NULL
  # Other samples, with as many of the smaller class as the folds need.
  rows <- c(15:27, 36:38)
  other <- golub$x[rows, 1:40]
  list(
    base = run(base$x),
    other_samples = run(other, droplevels(golub$y[rows])),
    other_genes = run(golub$x[c(1:14, 28:37), 41:80]),
    fewer_genes = run(base$x[, 1:20]),
    unnamed = run(unnamed),
    flipped = run(base$x, positive = "ALL"),
    # A grid above the data's gamma_max: the warning is the point of it.
    empty = withCallingHandlers(run(base$x, gamma_min = 1e300, gamma_max = 1e300),
                                brevane_empty_models = function(w) invokeRestart("muffleWarning")),
    selection = without_grid_warning(do.call(brevane, c(list(base$x, base$y), base$cv)))
  )
}

# Expands the table into calls: every mutation for every function it
# applies to, `draws` times, each with its own seed. A call is a plain list
# the child process can run without this file.
hostile_cases <- function(base, rankings, mutations, seed = 20240611) {
  cases <- list()
  for (i in seq_along(mutations)) {
    m <- mutations[[i]]
    for (fun in m$targets) {
      for (draw in seq_len(m$draws)) {
        case_seed <- seed + 1000 * i + 10 * match(fun, hostile_functions) + draw
        args <- if (fun == "brevane_fit") base$fit else base$cv
        # One and two threads along the table.
        if (fun != "brevane_fit") args$threads <- 1 + (draw + i) %% 2
        p <- withr::with_seed(case_seed, m$change(list(x = base$x, y = base$y, args = args,
                                                       fun = fun), draw))
        if (fun == "findgenes" && !"ranking" %in% names(p)) {
          # The mutated data's own ranking when it has one, else the base ranking.
          p$ranking <- structure(list(x = p$x, y = p$y, settings = base$cv,
                                      fallback = rankings$base), class = "hostile_recipe")
        }
        call_args <- c(list(x = p$x, y = p$y),
                       if (fun == "findgenes") list(ranking = p$ranking),
                       p$args)
        cases[[length(cases) + 1]] <- list(
          id = sprintf("%s | %s | draw %d (seed %d)", m$name, fun, draw, case_seed),
          mutation = m$name, fun = fun, args = call_args, expect = m$expect,
          pattern = m$pattern, fault = if (fun %in% m$fault_in) m$fault
        )
      }
    }
  }
  cases
}

# Runs in the child process: every case from `from` on, each bounded by
# setTimeLimit(), models also predicting base_x (the unmutated data) where
# it has their genes; writes "<i> <start time>" to `current` before a case
# and its verdict to <out>/<i>.rds after it. Self-contained: it is sent to
# the child as it is.
hostile_child <- function(cases_path, out, from, seconds) {
  library(brevane)
  saved <- readRDS(cases_path)
  cases <- saved$cases
  base_x <- saved$base_x

  problems <- character()
  problem <- function(...) problems <<- c(problems, sprintf(...))

  expected_genes <- function(x) {
    names <- colnames(x)
    generated <- paste0("gene", seq_len(ncol(x)))
    if (is.null(names)) return(generated)
    names[is.na(names) | names == ""] <- generated[is.na(names) | names == ""]
    names
  }
  in_unit <- function(v) all(is.finite(v) & v >= 0 & v <= 1)

  check_ranking <- function(r, x, nexperiments, k) {
    ngenes <- ncol(x)
    if (!inherits(r, "brevane_ranking")) return(problem("not a brevane_ranking"))
    if (!identical(sort(r$index), seq_len(ngenes))) problem("index is not a permutation of the genes")
    if (!identical(r$gene, expected_genes(x)[r$index])) problem("gene names do not follow index")
    if (!is.integer(r$count) || anyNA(r$count) || any(r$count < 0) ||
        any(r$count > nexperiments * k)) {
      problem("counts outside 0..%d", nexperiments * k)
    }
    if (any(diff(r$count) > 0)) problem("counts not in descending order")
    run <- attr(r, "run")
    if (!in_unit(run$errors)) problem("validation errors outside [0, 1]")
    if (!all(is.finite(run$grid))) problem("grid not finite")
  }

  check_model <- function(model, x) {
    if (!inherits(model, "brevane_fit")) return(problem("model is not a brevane_fit"))
    if (!all(is.finite(coef(model, all = TRUE)))) problem("coefficients not finite")
    if (!all(is.finite(model$link))) problem("decision values of the training samples not finite")
    if (length(model$link) != nrow(x)) problem("one decision value per sample expected")
    if (!all(model$genes %in% seq_len(ncol(x)))) problem("model genes outside the columns")
    link <- tryCatch(predict(model, x), error = function(e) {
      problem("predict() on the training data failed: %s", conditionMessage(e))
      NULL
    })
    if (!is.null(link) && !identical(unname(link), unname(model$link))) {
      problem("predict() on the training data differs from the fit's decision values")
    }
    response <- predict(model, type = "response")
    if (!in_unit(response)) problem("response outside [0, 1]")
    if (all(names(model$genes) %in% colnames(base_x))) {
      base_link <- tryCatch(predict(model, base_x), error = function(e) {
        problem("predict() on the base data failed: %s", conditionMessage(e))
        0
      })
      if (!all(is.finite(base_link))) problem("predictions on the base data not finite")
    }
  }

  check_selection <- function(s, x, ranking, maxgenes) {
    if (!inherits(s, "brevane_selection")) return(problem("not a brevane_selection"))
    nsteps <- length(s$sets)
    if (nsteps < 1 || nsteps > maxgenes) problem("%d steps for maxgenes %d", nsteps, maxgenes)
    for (m in seq_len(nsteps)) {
      set <- unname(s$sets[[m]])
      if (length(set) != m) { problem("step %d has %d genes", m, length(set)); next }
      if (m > 1 && !identical(set[-m], unname(s$sets[[m - 1]]))) {
        problem("step %d is not step %d plus one gene", m, m - 1)
      }
      if (anyDuplicated(set)) problem("step %d repeats a gene", m)
      if (!identical(set, ranking$index[seq_len(m)])) problem("step %d leaves the ranking order", m)
    }
    if (!in_unit(s$steps$error) || !in_unit(s$cv_errors)) problem("error rates outside [0, 1]")
    if (nrow(s$cv_errors) != nsteps) problem("cv_errors rows do not match the steps")
    if (s$stopped && (is.null(s$final) || s$stop_step != nsteps)) problem("stopped without its final model")
    if (s$best_step < 1 || s$best_step > nsteps) problem("best step %d of %d", s$best_step, nsteps)
    if (!is.null(s$model)) {
      check_model(s$model, x)
      if (!all(s$model$genes %in% s$genes)) problem("model genes outside the best step")
    } else {
      problem("no model")
    }
  }

  check_result <- function(case, value) {
    a <- case$args
    fun <- case$fun
    x <- as.matrix(a$x)
    if (fun == "brevane_fit") return(check_model(value, a$x))
    nexperiments <- a$nexperiments
    k <- a$k
    if (fun == "findcounts") return(check_ranking(value, x, nexperiments, k))
    ranking <- if (fun == "brevane") value$ranking else a$ranking
    # Along a gene order, the selection's own table of the order it took.
    if (!inherits(ranking, "brevane_ranking")) ranking <- value$ranking
    if (fun == "brevane") check_ranking(ranking, x, nexperiments, k)
    maxgenes <- if (is.null(a$maxgenes)) min(50, ncol(x)) else a$maxgenes
    check_selection(value, a$x, ranking, maxgenes)
  }

  for (i in seq(from, length.out = max(0, length(cases) - from + 1))) {
    case <- cases[[i]]
    writeLines(sprintf("%d %.3f", i, as.numeric(Sys.time())), file.path(out, "current"))
    problems <- character()
    started <- Sys.time()
    setTimeLimit(elapsed = seconds, transient = TRUE)
    outcome <- tryCatch({
      recipe <- case$args$ranking
      if (inherits(recipe, "hostile_recipe")) {
        # Inside the time limit: the mutated data may hang findcounts() too.
        case$args$ranking <- tryCatch(
          do.call(findcounts, c(list(recipe$x, recipe$y), recipe$settings)),
          error = function(e) {
            if (as.numeric(Sys.time() - started, units = "secs") >= seconds - 0.5) stop(e)
            recipe$fallback
          }
        )
      }
      list(status = "result", value = do.call(case$fun, case$args))
    }, error = function(e) list(status = "error", class = class(e), message = conditionMessage(e)))
    setTimeLimit()
    elapsed <- as.numeric(Sys.time() - started, units = "secs")
    if (outcome$status == "error" && elapsed >= seconds - 0.5) outcome$status <- "timeout"
    if (outcome$status == "result") {
      tryCatch(check_result(case, outcome$value),
               error = function(e) problem("checking the result failed: %s", conditionMessage(e)))
      outcome$value <- NULL
    }
    outcome$problems <- problems
    outcome$elapsed <- elapsed
    saveRDS(outcome, file.path(out, sprintf("%d.rds", i)))
  }
  TRUE
}

# Runs the cases in child R processes (base_x: the base problem's data). A child that dies (a crash) or stays
# on one case past the time limit (a hang setTimeLimit() cannot stop, inside
# compiled code) is ended, its case recorded, and a new child takes the
# cases after it.
run_hostile_cases <- function(cases, base_x, seconds = 20, grace = 10) {
  dir <- tempfile("hostile")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  cases_path <- file.path(dir, "cases.rds")
  saveRDS(list(cases = cases, base_x = base_x), cases_path)
  results <- vector("list", length(cases))
  child_fun <- hostile_child
  environment(child_fun) <- globalenv()
  from <- 1
  while (from <= length(cases)) {
    unlink(file.path(dir, "current"))
    child <- callr::r_bg(child_fun, args = list(cases_path, dir, from, seconds),
                         libpath = .libPaths(), supervise = TRUE)
    lost <- NULL
    repeat {
      child$wait(100)
      if (!child$is_alive()) break
      current <- suppressWarnings(tryCatch(readLines(file.path(dir, "current")),
                                           error = function(e) character()))
      if (length(current) == 1) {
        parts <- strsplit(current, " ")[[1]]
        if (as.numeric(Sys.time()) - as.numeric(parts[2]) > seconds + grace) {
          child$kill()
          lost <- list(at = as.integer(parts[1]), status = "hang")
          break
        }
      }
    }
    done <- from - 1
    for (i in seq(from, length(cases))) {
      file <- file.path(dir, sprintf("%d.rds", i))
      if (!file.exists(file)) break
      results[[i]] <- readRDS(file)
      done <- i
    }
    if (done >= length(cases)) break
    # The child ended before the last case: the case after the last result
    # is the one it was in.
    at <- done + 1
    status <- if (!is.null(lost)) lost$status else "crash"
    detail <- if (status == "crash") {
      paste(c(sprintf("exit status %s", format(child$get_exit_status())),
              utils::tail(child$read_all_error_lines(), 5)), collapse = "\n")
    } else {
      sprintf("no answer within %d s", seconds + grace)
    }
    results[[at]] <- list(status = status, message = detail, problems = character(),
                          elapsed = NA_real_)
    from <- at + 1
  }
  results
}

# Why a case's outcome is wrong, or NULL if it is right.
hostile_verdict <- function(case, outcome) {
  status <- outcome$status
  if (status == "timeout") {
    return(sprintf("timeout: stopped by the time limit after %.0f s (%s)", outcome$elapsed,
                   outcome$message))
  }
  if (status %in% c("crash", "hang")) return(sprintf("%s: %s", status, outcome$message))
  if (status == "error") {
    if (case$expect == "result") return(sprintf("expected a result, got an error: %s", outcome$message))
    if (!"brevane_input_error" %in% outcome$class) {
      return(sprintf("an error of class %s, not an input error: %s",
                     paste(outcome$class, collapse = "/"), outcome$message))
    }
    if (!grepl(case$pattern, outcome$message)) {
      return(sprintf("the message does not name %s: %s", case$pattern, outcome$message))
    }
    return(NULL)
  }
  if (case$expect == "error") return("expected an input error, got a result")
  if (length(outcome$problems)) return(paste(outcome$problems, collapse = "; "))
  NULL
}

`%||%` <- function(a, b) if (is.null(a)) b else a
