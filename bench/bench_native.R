# Profiles with the standard statistics, which the library computes natively,
# against the same profiles through wrapper closures, which R evaluates, in one
# run. A closure run covers the first windows of the same genome and is scaled
# to the full window count; on those windows both matrices must be identical.
#
#   make bench-native       or       Rscript bench/bench_native.R
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(TOLVAR))
source(file.path("tests", "testthat", "helper-genome.R"))

bin_size <- 10
standard <- callbacks()
wrapped <- callbacks(math = function(x) mean(x), variance = function(x) stats::var(x),
                     test_a = function(x, y) stats::t.test(x, y),
                     test_b = function(x, y) stats::wilcox.test(x, y))

# Read counts: whole numbers with ties and zeros, and a few NA.
counts <- function(nbins) {
  x <- as.double(stats::rpois(nbins, 6))
  x[sample.int(nbins, nbins %/% 200)] <- NA
  x
}

# A one-chromosome set holding `windows` windows of `window_bins` bins, one
# bin apart; `first` keeps only the bins of the first windows.
genome <- function(windows, window_bins, raw) {
  nb <- windows - 1 + window_bins
  list(nb = nb, window_bins = window_bins, raw = raw(nb), norm = stats::runif(nb),
       cf = stats::runif(nb, 0.5, 1.5))
}
as_set <- function(g, windows = NULL) {
  nb <- if (is.null(windows)) g$nb else windows - 1 + g$window_bins
  keep <- seq_len(nb)
  make_set(nb * bin_size, bin_size, raw = g$raw[keep], norm = g$norm[keep], cf = g$cf[keep])
}

# Seconds of one profile, console output discarded and warnings muffled.
timed <- function(g1, g2, windows, cb) {
  s1 <- as_set(g1, windows)
  s2 <- if (!is.null(g2)) as_set(g2, windows)
  sink(nullfile())
  on.exit(sink())
  seconds <- system.time(m <- suppressWarnings(
    call_profile(s1, s2, width = g1$window_bins * bin_size, step = bin_size, cb = cb)))
  list(seconds = seconds[["elapsed"]], matrix = m)
}

compare <- function(label, windows, closure_windows, window_bins, two_sets, raw = counts) {
  g1 <- genome(windows, window_bins, raw)
  g2 <- if (two_sets) genome(windows, window_bins, raw)
  native <- timed(g1, g2, NULL, standard)
  closure <- timed(g1, g2, closure_windows, wrapped)
  # Windows near the end of the shorter genome are clipped differently.
  common <- seq_len(closure_windows - window_bins)
  same <- identical(native$matrix[common, ], closure$matrix[common, ])
  per_native <- native$seconds / windows
  per_closure <- closure$seconds / closure_windows
  cat(sprintf("%-44s %7d windows  native %7.2f us  closures %8.1f us  ratio %6.1fx  identical: %s\n",
              label, windows, 1e6 * per_native, 1e6 * per_closure, per_closure / per_native, same))
}

set.seed(1)
cat("Time per window; closures measured on fewer windows of the same data.\n")
compare("one set, mean and var, 20 bins", 200000, 20000, 20, FALSE)
compare("two sets, t.test and wilcox.test, 60 bins", 100000, 1000, 60, TRUE)
compare("two sets, t.test and wilcox.test, 20 bins, no ties", 100000, 1000, 20, TRUE,
        raw = stats::runif)
cat("Counts in windows of fewer than 50 bins: each wilcox.test warns about ties,\n",
    "and R's warning mechanism, the same for both, dominates the native time.\n", sep = "")
compare("two sets, t.test and wilcox.test, 20 bins", 100000, 1000, 20, TRUE)
