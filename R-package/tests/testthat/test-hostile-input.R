# Hundreds of malformed calls, generated from a table of mutations of one
# valid problem: each must end in an input error naming the argument, or in
# a result that holds together; never in a crash or a hang.

skip_if_not_installed("callr")

base <- hostile_base()
rankings <- hostile_rankings(base)
mutations <- hostile_mutations(base, rankings)
cases <- hostile_cases(base, rankings, mutations)
set_aside <- vapply(cases, function(case) !is.null(case$fault), logical(1))
run_open <- known_faults_enabled()

test_that("the table is what it claims to be", {
  expect_gt(length(cases), 300)
  expect_setequal(unique(vapply(cases, `[[`, "", "fun")), hostile_functions)
  # Every case starts from a call that works: the base problem itself.
  for (fun in hostile_functions) {
    args <- c(list(base$x, base$y), if (fun == "findgenes") list(rankings$base),
              if (fun == "brevane_fit") base$fit else base$cv)
    expect_no_error(without_grid_warning(do.call(fun, args)))
  }
})

test_that("every malformed call is an input error naming its argument or a valid result", {
  selected <- if (run_open) cases else cases[!set_aside]
  outcomes <- run_hostile_cases(selected, base$x)
  for (i in seq_along(selected)) {
    verdict <- hostile_verdict(selected[[i]], outcomes[[i]])
    expect(is.null(verdict), sprintf("%s\n  %s", selected[[i]]$id, verdict))
  }
})

if (any(set_aside)) {
  test_that("open library faults", {
    faults <- unique(unlist(lapply(cases[set_aside], `[[`, "fault")))
    skip_if(run_open, "run with the table above")
    skip(sprintf("%d calls set aside for open faults (BREVANE_KNOWN_FAULTS=true runs them): %s",
                 sum(set_aside), paste(faults, collapse = "; ")))
  })
}
