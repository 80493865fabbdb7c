# Serial versus parallel window profiles, measured in one run: the whole genome
# in one call in this process, then chromosome by chromosome with 2 and 4
# forked workers. The statistics are wrappers, which the library cannot compute
# natively, so the R closures dominate as they do in real analyses.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(TOLVAR)
  library(BiocParallel)
})

set.seed(42)
n_chr <- 8
lens <- stats::setNames(rep(c(2.1e6, 1.9e6), length.out = n_chr), paste0("chr", seq_len(n_chr)))
bin_size <- 1000
nb <- sum(ceiling(lens / bin_size))
s1 <- genome_set(bin_size, lens, stats::rpois(nb, 30), stats::runif(nb))
s2 <- genome_set(bin_size, lens, stats::rpois(nb, 32), stats::runif(nb))

t_test <- function(x, y) stats::t.test(x, y)
wilcox <- function(x, y) suppressWarnings(stats::wilcox.test(x, y))
run <- function(BPPARAM) {
  window_profile(s1, s2, width = 20000, step = 2000, test_a = t_test, test_b = wilcox,
                 progress = FALSE, BPPARAM = BPPARAM)
}
# Rounds interleave the three settings and each keeps its fastest run, so that
# a busy moment of the shared machine does not decide a ratio.
# A param that is not started is started and stopped by each call (its
# workers forked, after BiocParallel's full garbage collection); one started
# once serves every call.
params <- list(serial = NULL, two = MulticoreParam(2), four = MulticoreParam(4),
               two_started = bpstart(MulticoreParam(2)), four_started = bpstart(MulticoreParam(4)))
best <- c(serial = Inf, two = Inf, four = Inf, two_started = Inf, four_started = Inf)
results <- list()
for (round in 1:5) {
  for (k in names(params)) {
    t <- system.time(results[[k]] <- run(params[[k]]))[["elapsed"]]
    best[[k]] <- min(best[[k]], t)
  }
}
for (k in names(params)[-1]) stopifnot(identical(results[[k]], results$serial))
bpstop(params$two_started)
bpstop(params$four_started)

cat(sprintf("Genome: %d chromosomes, %.0f bins of %d bases; %d windows of 20 kb every 2 kb\n",
            n_chr, nb, bin_size, nrow(results$serial)))
cat("Statistics: mean, var, and t.test and wilcox.test through wrapper functions\n")
cat(sprintf("serial             %6.2f s\n", best[["serial"]]))
cat(sprintf("2 workers          %6.2f s   speed-up %.2fx (goal 1.8x)\n", best[["two"]],
            best[["serial"]] / best[["two"]]))
cat(sprintf("4 workers          %6.2f s   speed-up %.2fx (goal 3.2x)\n", best[["four"]],
            best[["serial"]] / best[["four"]]))
cat(sprintf("2 workers, started %6.2f s   speed-up %.2fx\n", best[["two_started"]],
            best[["serial"]] / best[["two_started"]]))
cat(sprintf("4 workers, started %6.2f s   speed-up %.2fx\n", best[["four_started"]],
            best[["serial"]] / best[["four_started"]]))
cat("parallel results identical to the serial one: TRUE\n")
