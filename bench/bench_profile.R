# Genome-wide profile against the closures it evaluates, evaluated alone, and
# against the plain-R reference. Run with `make bench-profile`.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(TOLVAR))
source(file.path("tests", "testthat", "helper-genome.R"))
source(file.path("tests", "testthat", "helper-reference.R"))

set.seed(1)
n_chr <- 10; chr_len <- 2e6; bin_size <- 100; width <- 1000
s1 <- make_set(rep(chr_len, n_chr), bin_size)

# Wrappers keep the closure path: this measures the library around the closures.
wmean <- function(x) mean(x)
wvar <- function(x) var(x)
cb <- callbacks(math = wmean, variance = wvar)

time_of <- function(expr) {
  gc()
  t <- system.time(expr)
  t[["elapsed"]]
}
to_null <- function(expr) {
  sink("/dev/null"); on.exit(sink())
  expr
}

t_profile <- time_of(m <- to_null(call_profile(s1, NULL, width = width, cb = cb)))
n_windows <- nrow(m)

# The same closures on the same vectors, prepared beforehand, in the same order.
w <- ref_windows(s1@chr_lengths, bin_size, width, NA)
slices <- lapply(seq_len(nrow(w)), function(i) {
  idx <- w[i, "first_bin"] + seq_len(w[i, "bins"])
  list(s1@genome_CF[idx], s1@genome_raw[idx], s1@genome_norm[idx])
})
t_alone <- time_of(for (v in slices) {
  wmean(v[[1]]); wmean(v[[2]]); wmean(v[[3]]); wvar(v[[3]])
})

# The native statistics for base::mean and stats::var, where the library has them.
t_native <- time_of(m_native <- to_null(call_profile(s1, NULL, width = width)))

n_ref <- 2000
s_ref <- make_set(rep(chr_len, 1), bin_size)
t_ref <- time_of(ref_profile(s_ref, NULL, width = width, cb = cb)) * n_windows / n_ref

cat(sprintf("windows: %d (one set, mean and var)\n", n_windows))
cat(sprintf("profile, closure path (wrappers):   %7.3f s\n", t_profile))
cat(sprintf("closures alone on the same vectors: %7.3f s\n", t_alone))
cat(sprintf("plain-R reference (scaled from %d): %7.3f s\n", n_ref, t_ref))
cat(sprintf("profile, base::mean and stats::var: %7.3f s\n", t_native))
cat(sprintf("ratio profile / closures alone:     %7.3f (goal: at most 1.15)\n", t_profile / t_alone))
cat(sprintf("ratio reference / profile:          %7.1fx\n", t_ref / t_profile))
cat(sprintf("identical results, native vs closures: %s\n", identical(m, m_native)))
