# Native statistics: the profile of a human-like workload (bin 50, windows of
# 500 bases every 250, two samples of counts) on one thread and on several,
# against vectorised base R computing the same columns, and the same profiles
# through R closures on the first windows. Every TOLVAR matrix is compared
# with identical() against the one-thread matrix; the closures against the
# native rows they share.
#
#   make bench-native       or       Rscript bench/bench_native.R [windows]
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(TOLVAR))
source(file.path("tests", "testthat", "helper-genome.R"))

args <- commandArgs(trailingOnly = TRUE)
windows <- if (length(args)) as.numeric(args[1]) else 2e6
threads <- min(8L, parallel::detectCores())
bin_size <- 50; width <- 500; step <- 250
wbins <- width / bin_size

set.seed(1)
nb <- (windows + 1) * step / bin_size
counts <- function(lambda) as.double(stats::rpois(nb, lambda))
make_sample <- function(lambda) {
  raw <- counts(lambda)
  make_set(nb * bin_size, bin_size, raw = raw, norm = raw / sum(raw) * 1e6,
           cf = stats::runif(nb, 0.5, 1.5), pos = (seq_len(nb) - 1) * bin_size + 1)
}
s1 <- make_sample(4)
s2 <- make_sample(5)
input_mb <- (utils::object.size(s1) + utils::object.size(s2)) / 2^20

# Seconds and peak R memory of one call, its console discarded.
measure <- function(expr) {
  gc(reset = TRUE)
  before <- sum(gc()[, 2])
  sink(nullfile())
  on.exit(sink())
  seconds <- system.time(value <- suppressWarnings(expr))[["elapsed"]]
  peak <- sum(gc()[, 6])
  list(seconds = seconds, value = value, peak_mb = peak, extra_mb = peak - before)
}
with_threads <- function(n, expr) {
  old <- options(TOLVAR.threads = n)
  on.exit(options(old))
  expr
}

# The 19 columns by vectorised base R, as a user would write them: window sums
# by cumsum, the Welch test in closed form through pt(), the Wilcoxon test's
# normal approximation from tallies of the counts. Close to R's functions, not
# bit-identical.
base_r_profile <- function(s1, s2) {
  n_win <- floor((nb * bin_size - 1) / step) + 1
  first <- (seq_len(n_win) - 1) * (step / bin_size) + 1
  len <- pmin(first + wbins - 1, nb) - first + 1
  last <- first + len - 1
  wsum <- function(v) { c0 <- c(0, cumsum(v)); c0[last + 1] - c0[first] }
  wmean <- function(v) wsum(v) / len
  wvar <- function(v, m) (wsum(v * v) - len * m * m) / (len - 1)
  cf <- wmean(s1@genome_CF)
  raw1 <- wmean(s1@genome_raw); raw2 <- wmean(s2@genome_raw)
  norm1 <- wmean(s1@genome_norm); norm2 <- wmean(s2@genome_norm)
  v1 <- wvar(s1@genome_norm, norm1); v2 <- wvar(s2@genome_norm, norm2)
  rv1 <- wvar(s1@genome_raw, raw1); rv2 <- wvar(s2@genome_raw, raw2)
  se <- sqrt(rv1 / len + rv2 / len)
  df <- se^4 / ((rv1 / len)^2 / (len - 1) + (rv2 / len)^2 / (len - 1))
  p_t <- 2 * stats::pt(-abs((raw1 - raw2) / se), df)
  # Wilcoxon: rank sum of x from the tallies of each count value.
  top <- max(s1@genome_raw, s2@genome_raw)
  below <- rank_x <- ties <- numeric(n_win)
  for (v in 0:top) {
    cx <- wsum(s1@genome_raw == v); cy <- wsum(s2@genome_raw == v)
    t <- cx + cy
    rank_x <- rank_x + cx * (below + (t + 1) / 2)
    ties <- ties + t^3 - t
    below <- below + t
  }
  w <- rank_x - len * (len + 1) / 2
  z <- w - len * len / 2
  sigma <- sqrt((len * len / 12) * ((2 * len + 1) - ties / ((2 * len) * (2 * len - 1))))
  z <- (z - sign(z) * 0.5) / sigma
  p_w <- 2 * pmin(stats::pnorm(z), stats::pnorm(z, lower.tail = FALSE))
  level2 <- norm2
  cbind(1, (first - 1) * bin_size + 1, pmin(first + wbins - 1, nb) * bin_size, len, cf, NA,
        raw1, raw2, norm1, norm2, norm1 / cf, norm2 / cf, v1, v2, sqrt(v1) / norm1,
        sqrt(v2) / norm2, ifelse(level2 == 0, -1, norm1 / level2), p_t, p_w)
}

profile_of <- function(cb, set2 = s2) call_profile(s1, set2, width = width, step = step, cb = cb)
default_cb <- callbacks(test_b = wilcox_test_quiet)

cat(sprintf("%.0f windows of %d bins, two samples of counts; inputs %.0f MB\n", windows, wbins,
            input_mb))
one <- with_threads(1L, measure(profile_of(default_cb)))
many <- with_threads(threads, measure(profile_of(default_cb)))
base <- measure(base_r_profile(s1, s2))
result_mb <- utils::object.size(one$value) / 2^20
row <- function(label, m, same = NA) {
  # Memory: the inputs, which the session holds anyway, plus what the call
  # itself allocated at its peak, against the inputs plus the result.
  cat(sprintf("%-38s %6.2f s %6.3f us/window  memory %.2fx inputs + result%s\n",
              label, m$seconds, 1e6 * m$seconds / windows,
              (input_mb + m$extra_mb) / (input_mb + result_mb),
              if (is.na(same)) "" else paste0("  identical: ", same)))
}
row("default statistics, 1 thread", one)
row(sprintf("default statistics, %d threads", threads), many, identical(many$value, one$value))
row("vectorised base R, same columns", base)
tt_one <- with_threads(1L, measure(profile_of(callbacks(test_b = stats::t.test))))
tt_many <- with_threads(threads, measure(profile_of(callbacks(test_b = stats::t.test))))
row("t.test as both tests, 1 thread", tt_one)
row(sprintf("t.test as both tests, %d threads", threads), tt_many,
    identical(tt_many$value, tt_one$value))
os_one <- with_threads(1L, measure(profile_of(callbacks(), set2 = NULL)))
os_many <- with_threads(threads, measure(profile_of(callbacks(), set2 = NULL)))
row("one sample, mean and var, 1 thread", os_one)
row(sprintf("one sample, mean and var, %d threads", threads), os_many,
    identical(os_many$value, os_one$value))
cat(sprintf(paste0("ratios: base R / TOLVAR on 1 thread %.2f (goal >= 2); ",
                   "1 / %d threads %.2f (goal >= 5)\n"),
            base$seconds / one$seconds, threads, one$seconds / many$seconds))
cat(sprintf("human genome (12.4 M windows) at this rate on %d threads: %.1f s (goal < 5 s)\n",
            threads, many$seconds / windows * 12.4e6))

# Closures on the first windows of the same data: the same numbers, far slower.
closure_windows <- 2000
keep <- seq_len((closure_windows + 1) * step / bin_size)
head_set <- function(s) {
  make_set(length(keep) * bin_size, bin_size, raw = s@genome_raw[keep], norm = s@genome_norm[keep],
           cf = s@genome_CF[keep], pos = s@genome_pos[keep])
}
h1 <- head_set(s1); h2 <- head_set(s2)
wrapped <- callbacks(math = function(x) mean(x), variance = function(x) stats::var(x),
                     test_a = function(x, y) stats::t.test(x, y),
                     test_b = function(x, y) wilcox_test_quiet(x, y))
closure <- measure(call_profile(h1, h2, width = width, step = step, cb = wrapped))
native_head <- with_threads(threads, measure(call_profile(h1, h2, width = width, step = step,
                                                          cb = default_cb)))
cat(sprintf(paste0("closures on the first %d windows: %.1f us/window, %.0fx the native one thread; ",
                   "identical to the native rows on %d threads: %s\n"),
            nrow(closure$value), 1e6 * closure$seconds / nrow(closure$value),
            (closure$seconds / nrow(closure$value)) / (one$seconds / windows), threads,
            identical(closure$value, native_head$value)))
