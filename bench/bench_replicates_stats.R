# differential_windows() against edgeR's quasi-likelihood calls made by hand,
# on simulated replicate counts (3 + 3 libraries, known differential sites):
# time and peak memory of each run in a fresh process, identical() tables, and
# on the simulation's truth the observed false discovery rate and power of the
# regions.
#
#   Rscript bench/bench_replicates_stats.R
#   TOLVAR_BENCH_WINDOWS   windows of the main comparison (default 200000)
#   TOLVAR_BENCH_LARGE     windows of the one large comparison (default 1e6; 0 skips it)
#   TOLVAR_BENCH_CORES     workers of the parallel runs (default 8)
#   TOLVAR_BENCH_REPEATS   pairs of large runs, edgeR then differential_windows
#                          (default 2): the goal takes the median of each, so a
#                          change of the machine's speed during one run (other
#                          work, the host) weighs less on the ratio
#
# Peak memory is the largest proportional set size (PSS) of the run's process
# and its workers together, sampled every 0.1 s: each run has a session of its
# own, and every R process of it counts, forked or started; pages shared by
# processes count once, split among them.
# "over start" leaves out what the process held before the timed call (R, the
# packages, the loaded counts).

lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(TOLVAR)
  library(edgeR)
})
env_number <- function(name, default) {
  v <- suppressWarnings(as.numeric(Sys.getenv(name, "")))
  if (is.na(v)) default else v
}
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(dirname(script), "session_memory.R"))
source(file.path(dirname(script), "goal_lines.R"))

# Sites of 5 to 40 windows (width 150, every 50 bases) separated by 200 to
# 2000 bases; per site an abundance, a triangular profile and, for one site in
# ten, a 3-fold change up or down in condition b. Each library's level of a
# site varies by a gamma factor (biological variability shared by the site's
# windows), the counts are Poisson around it.
simulate <- function(n, seed = 42) {
  set.seed(seed)
  n_sites <- ceiling(n / 20)
  len <- sample(5:40, n_sites, replace = TRUE)
  len <- len[cumsum(len) <= n]
  len <- c(len, n - sum(len))
  len <- len[len > 0]
  n_sites <- length(len)
  site <- rep(seq_len(n_sites), len)
  pos <- sequence(len)
  gap <- sample(200:2000, n_sites, replace = TRUE)
  site_first <- cumsum(c(1, (len * 50 + 100 + gap)[-n_sites]))
  starts <- site_first[site] + (pos - 1) * 50
  shape <- 1 - abs(pos - (len[site] + 1) / 2) / (len[site] / 2 + 1)
  mu <- stats::rlnorm(n_sites, log(25), 0.8)[site] * shape
  change <- sample(c("up", "down", "none"), n_sites, replace = TRUE, prob = c(0.05, 0.05, 0.9))
  fc <- c(up = 3, down = 1 / 3, none = 1)[change]
  depth <- c(1, 1.25, 0.85, 1.1, 0.9, 1.15)
  cond <- rep(c("a", "b"), each = 3)
  phi <- 0.05
  counts <- vapply(1:6, function(j) {
    g <- stats::rgamma(n_sites, shape = 1 / phi, rate = 1 / phi)
    m <- mu * depth[j] * g[site] * (if (cond[j] == "b") fc[site] else 1)
    as.integer(stats::rpois(n, m))
  }, integer(n))
  libs <- paste0(cond, c(1:3, 1:3))
  colnames(counts) <- libs
  chr_len <- max(starts) + 10000
  si <- GenomeInfoDb::Seqinfo("chr1", chr_len)
  windows <- GenomicRanges::GRanges("chr1", IRanges::IRanges(starts, width = 150), seqinfo = si)
  cd <- S4Vectors::DataFrame(file = paste0(libs, ".bam"), totals = round(colSums(counts) * 3),
                             norm.factors = 1, row.names = libs)
  x <- SummarizedExperiment::SummarizedExperiment(
    list(counts = counts), rowRanges = windows, colData = cd,
    metadata = list(width = 150, spacing = 50, fragment_length = 200, background = NULL,
                    background_width = NA))
  x <- normalize_windows(x, "windows")
  truth <- GenomicRanges::GRanges("chr1", IRanges::IRanges(site_first, width = len * 50 + 100),
                                  seqinfo = si)
  truth$change <- unname(change)
  list(x = x, truth = truth, design = stats::model.matrix(~factor(cond)))
}

# The session of this process: each run is started in a session of its own
# (setsid), which its forked children and the socket workers it starts
# inherit; socket workers are not its descendants (the shell that starts them
# exits), so a walk down the process tree would miss them.
# PSS (bytes) of the R processes of a session.
session_pss <- function(sid) {
  procs <- list.files("/proc", pattern = "^[0-9]+$")
  in_session <- vapply(procs, function(p) {
    s <- suppressWarnings(tryCatch(readLines(file.path("/proc", p, "stat"), warn = FALSE),
                                   error = function(e) ""))
    length(s) > 0 && nzchar(s[1]) && grepl("^[0-9]+ \\(R\\) ", s[1]) &&
      identical(as.integer(strsplit(sub("^.*\\) ", "", s[1]), " ")[[1]][4]), sid)
  }, TRUE)
  sum(vapply(procs[in_session], function(p) {
    l <- suppressWarnings(tryCatch(readLines(sprintf("/proc/%s/smaps_rollup", p), warn = FALSE),
                                   error = function(e) character()))
    v <- grep("^Pss:", l, value = TRUE)
    if (length(v)) as.numeric(gsub("[^0-9]", "", v[1])) * 1024 else 0
  }, 0))
}

# One timed run in this process on the simulation saved in `data`.
run_one <- function(mode, data, cores, out) {
  sim <- readRDS(data)
  x <- sim$x
  design <- sim$design
  # The session that made `x` (window_counts()) has the packages of its class
  # loaded; readRDS() does not load them, and the first call of either run
  # would otherwise spend seconds loading them inside the timing.
  suppressPackageStartupMessages(loadNamespace("SummarizedExperiment"))
  mem_file <- paste0(out, ".mem")
  gc()
  sid <- own_session()
  base <- session_pss(sid)
  sampler <- start_session_sampler(mem_file, paste0(out, ".stop"))
  Sys.sleep(0.3)
  load_before <- scan("/proc/loadavg", n = 1, quiet = TRUE)
  elapsed <- system.time({
    res <- if (mode == "edgeR") {
      cd <- SummarizedExperiment::colData(x)
      y <- DGEList(SummarizedExperiment::assay(x, "counts"), lib.size = cd$totals,
                   norm.factors = cd$norm.factors)
      y <- estimateDisp(y, design)
      fit <- glmQLFit(y, design, robust = TRUE)
      list(table = glmQLFTest(fit)$table, fit = fit, y = y, path = "edgeR by hand")
    } else {
      tolvar_threads(cores)
      tab <- differential_windows(x, design)
      list(table = tab, fit = attr(tab, "fit"), y = attr(tab, "y"), path = attr(tab, "path"))
    }
  })[["elapsed"]]
  load_after <- scan("/proc/loadavg", n = 1, quiet = TRUE)
  Sys.sleep(0.3)
  file.create(sampler$stop_file)
  Sys.sleep(0.3)
  peak <- max(base, session_sampler_peak(sampler) * 1024)
  hwm <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  hwm <- as.numeric(gsub("[^0-9]", "", hwm)) * 1024
  # The fit and the dispersions too at the smaller scale (their files are
  # large).
  whole <- nrow(x) <= 2e5
  saveRDS(list(table = as.list(res$table[c("logFC", "logCPM", "F", "PValue")]),
               fit = if (whole) res$fit, y = if (whole) res$y, path = res$path,
               elapsed = elapsed, peak = peak, before = base, hwm = hwm,
               load = c(load_before, load_after)), out)
}

args <- commandArgs(TRUE)
if (length(args) && args[1] == "--run") {
  run_one(args[2], args[3], as.integer(args[4]), args[5])
  quit(save = "no")
}

cores <- env_number("TOLVAR_BENCH_CORES", 8)
n_main <- env_number("TOLVAR_BENCH_WINDOWS", 2e5)
n_large <- env_number("TOLVAR_BENCH_LARGE", 1e6)
dir <- tempfile("bench_replicates")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)

launch <- function(mode, n, k) {
  out <- file.path(dir, sprintf("%s_%.0f_%d.rds", mode, n, k))
  data <- file.path(dir, sprintf("sim_%.0f.rds", n))
  if (!file.exists(data)) saveRDS(simulate(n), data)
  status <- system2("setsid", c("--wait", file.path(R.home("bin"), "Rscript"),
                                shQuote(script), "--run", mode, shQuote(data), k, shQuote(out)),
                    env = paste0("TOLVAR_LIB=", lib))
  if (status != 0) stop("the run ", mode, " on ", n, " windows failed")
  readRDS(out)
}

gb <- function(b) sprintf("%.2f GB", b / 2^30)
same_table <- function(r, ref) {
  all(vapply(names(ref$table), function(k) identical(r$table[[k]], ref$table[[k]]), TRUE)) &&
    identical(r$fit, ref$fit) && identical(r$y, ref$y)
}
# The first run is the reference.
report <- function(n, runs) {
  ref <- runs[[1]]
  cat(sprintf("\n%s windows x 6 libraries (3 + 3)\n", format(n, big.mark = ",", scientific = FALSE)))
  cat(sprintf("%-40s %9s %9s %12s %12s %14s %-16s %-14s %s\n", "method", "seconds", "speed-up",
              "peak PSS", "over start", "main peak RSS", "identical", "path",
              "load before/after"))
  for (name in names(runs)) {
    r <- runs[[name]]
    cat(sprintf("%-40s %9.1f %8.2fx %12s %12s %14s %-16s %-14s %.1f/%.1f\n", name, r$elapsed,
                ref$elapsed / r$elapsed, gb(r$peak), gb(r$peak - r$before), gb(r$hwm),
                same_table(r, ref), r$path, r$load[1], r$load[2]))
  }
  if (!is.null(ref$fit)) cat("identical: the table, glmQLFit's fit and estimateDisp's DGEList\n")
  else cat("identical: the table\n")
  for (name in names(runs)[-1]) {
    cat(sprintf("memory of %s against edgeR by hand (peak PSS over the start): %.2fx\n", name,
                (runs[[name]]$peak - runs[[name]]$before) / (ref$peak - ref$before)))
  }
}

truth_report <- function(n, table) {
  sim <- readRDS(file.path(dir, sprintf("sim_%.0f.rds", n)))
  res <- as.data.frame(table)
  res$FDR <- stats::p.adjust(res$PValue, "BH")
  regions <- differential_regions(sim$x, res, tol = 100, max_width = 5000)
  sig <- regions[regions$FDR <= 0.05]
  hits <- GenomicRanges::findOverlaps(sig, sim$truth)
  true_hit <- sim$truth$change[S4Vectors::subjectHits(hits)] ==
    sig$direction[S4Vectors::queryHits(hits)]
  right <- unique(S4Vectors::queryHits(hits)[true_hit])
  changed <- which(sim$truth$change != "none")
  found <- unique(S4Vectors::subjectHits(hits)[true_hit])
  cat(sprintf(paste("regions: %d, significant at FDR 0.05: %d; observed FDR %.4f",
                    "(significant regions not on a site changed in their direction); power %.3f",
                    "(%d of %d changed sites found)\n"),
              length(regions), length(sig), 1 - length(right) / max(1, length(sig)),
              length(found) / length(changed), length(found), length(changed)))
  w_sig <- res$FDR <= 0.05
  cat(sprintf("windows significant at FDR 0.05: %d of %d\n", sum(w_sig), nrow(res)))
}

cat(sprintf("differential_windows against edgeR by hand (edgeR %s, limma %s); %d workers\n",
            packageVersion("edgeR"), packageVersion("limma"), cores))
cat(system("uptime", intern = TRUE), "\n")
runs <- list()
runs[["edgeR"]] <- launch("edgeR", n_main, 1)
runs[["differential_windows, 1 worker"]] <- launch("tolvar", n_main, 1)
runs[[sprintf("differential_windows, %d workers", cores)]] <- launch("tolvar", n_main, cores)
report(n_main, runs)
truth_report(n_main, runs[[3]]$table)

if (n_large > 0) {
  repeats <- max(1, env_number("TOLVAR_BENCH_REPEATS", 2))
  free <- system("free -g", intern = TRUE)
  cat("\n", paste(free, collapse = "\n"), "\n", sep = "")
  large <- list()
  par_name <- sprintf("differential_windows, %d workers", cores)
  for (k in seq_len(repeats)) {
    large[[sprintf("edgeR, run %d", k)]] <- launch("edgeR", n_large, 1)
    large[[sprintf("%s, run %d", par_name, k)]] <- launch("tolvar", n_large, cores)
  }
  report(n_large, large)
  cat(system("uptime", intern = TRUE), "\n")
  serial <- large[grepl("^edgeR", names(large))]
  parallel_runs <- large[!grepl("^edgeR", names(large))]
  truth_report(n_large, parallel_runs[[1]]$table)
  median_of <- function(runs, field) stats::median(vapply(runs, `[[`, 0, field))
  over_start <- function(r) r$peak - r$before
  cat(sprintf("\nGoals (%s windows x 6 libraries, %d workers; medians of %d runs each)\n",
              format(n_large, big.mark = ",", scientific = FALSE), cores, repeats))
  goal("speed-up over estimateDisp + glmQLFit + glmQLFTest by hand",
       median_of(serial, "elapsed") / median_of(parallel_runs, "elapsed"), 5, below = FALSE)
  goal("peak PSS over the start, differential_windows / edgeR by hand",
       stats::median(vapply(parallel_runs, over_start, 0)) /
         stats::median(vapply(serial, over_start, 0)), 2)
  cat(sprintf("  %-66s %8s\n", "tables identical() to edgeR's",
              all(vapply(large, same_table, TRUE, ref = large[[1]]))))
}
