# Serial versus parallel window profiles, measured in one run: the whole genome
# in one call in this process, then chromosome by chromosome with 2 and 4
# forked workers. The statistics are wrappers, which the library cannot compute
# natively, so the R closures dominate as they do in real analyses.
#
# Peak memory of each setting, in one more run of it after the timed rounds:
# the high-water mark of this process (VmHWM, reset before the run) or the
# largest PSS of all the R processes of its session together (this one and
# its forked workers, sampled every 0.1 s by bench/session_memory.R),
# whichever is larger. The script runs in a session of its own for that.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(script), "session_memory.R"))
if (own_session() != Sys.getpid()) {
  quit(status = system2("setsid", c("--wait", file.path(R.home("bin"), "Rscript"), shQuote(script))))
}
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
status_mb <- function(key) {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep(paste0("^", key, ":"), s, value = TRUE))) / 1024
}
bpstop(params$two_started)
bpstop(params$four_started)
# One setting's processes at a time: a started param of its own, stopped after.
params$two_started <- MulticoreParam(2)
params$four_started <- MulticoreParam(4)
peak <- numeric()
for (k in names(params)) {
  results[setdiff(names(results), "serial")] <- list(NULL)
  invisible(gc())
  param <- params[[k]]
  if (endsWith(k, "_started")) bpstart(param)
  writeLines("5", "/proc/self/clear_refs")
  sampler <- start_session_sampler()
  Sys.sleep(0.2)
  stopifnot(identical(run(param), results$serial))
  Sys.sleep(0.2)
  peak[[k]] <- max(status_mb("VmHWM"), session_sampler_peak(sampler) / 1024)
  if (endsWith(k, "_started")) bpstop(param)
}

cat(sprintf("Genome: %d chromosomes, %.0f bins of %d bases; %d windows of 20 kb every 2 kb\n",
            n_chr, nb, bin_size, nrow(results$serial)))
cat("Statistics: mean, var, and t.test and wilcox.test through wrapper functions\n")
row <- function(label, k, goal = "") {
  ratio <- if (k == "serial") "" else sprintf("speed-up %.2fx%s", best[["serial"]] / best[[k]], goal)
  cat(sprintf("%-18s %6.2f s   %-27s peak %5.0f MB\n", label, best[[k]], ratio, peak[[k]]))
}
row("serial", "serial")
row("2 workers", "two", " (goal 1.8x)")
row("4 workers", "four", " (goal 3.2x)")
row("2 workers, started", "two_started")
row("4 workers, started", "four_started")
cat("parallel results identical to the serial one: TRUE\n")
