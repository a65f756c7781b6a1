# Seeds: which fold splits a run draws. The library draws every split from its
# own random stream, restarted at the start of each run from a negative seed
# word (R's random number generator plays no part). findcounts() restarts it
# from the word -2 and findgenes() from -1 unless a run is given a `seed`.

# Seeds that differ by a multiple of this give the same words. The largest
# word's magnitude, 3 * (seed_period - 1) + 5 = 2147483645, stays below the
# generator's modulus 2147483647, whose word would lock the stream at 0.
seed_period <- 715827881

# NULL, or the seed as an integer.
check_seed <- function(seed, call) {
  if (is.null(seed)) return(NULL)
  if (!is_single_number(seed) || seed != round(seed) || abs(seed) > .Machine$integer.max) {
    abort_input(sprintf(
      "`seed` must be NULL or a whole number from %d to %d; got %s.",
      -.Machine$integer.max, .Machine$integer.max, describe_value(seed)), call)
  }
  as.integer(seed)
}

# c(findcounts' word, findgenes' word) for a run's seed. With m = seed mod
# seed_period, the words are -(3m + 3) and -(3m + 4); an assessment's outer
# splits use -(3m + 5). The three roles take the magnitudes 0, 1 and 2
# modulo 3, so no two words of the seeds an assessment uses coincide, and
# none is -1 or -2, the words of the default run.
seed_words <- function(seed) {
  if (is.null(seed)) return(c(-2L, -1L))
  m <- as.double(seed) %% seed_period
  -as.integer(c(3 * m + 3, 3 * m + 4))
}

outer_seed_word <- function(seed) -as.integer(3 * (as.double(seed) %% seed_period) + 5)

# The seed of outer fit j of an assessment with seed `seed`: seed + j,
# reduced modulo seed_period (same words, no integer overflow).
inner_seed <- function(seed, j) as.integer((as.double(seed) %% seed_period + j) %% seed_period)

# The settings with the run's seed stored last (NULL stays NULL), so that
# every run's parameters name it.
with_seed <- function(cv, seed) c(cv, list(seed = seed))
