# A cohort of replicated libraries over a human genome (hg19's lengths):
# window_counts filtering as it counts (filter_windows' global rule, fold 3),
# 150-base windows every 50 bases, reads extended to 200, background bins of
# 10 kb, for 6, 50 and 200 libraries of low depth, in memory on 8 threads, and
# for 200 with the counts on disk (HDF5) through BatchtoolsParam's multicore
# workers. Prints for each run the time, the peak memory of the calling
# process (and its growth over the run), the kept counts, the background
# bins and the allowance of 64 MB per thread; the time against
# `samtools view -c` over the same files on 8 threads; on a smaller genome
# (chr21 and chr22), whether counting with the filter gives identical() counts
# to counting every window and filtering after, and the filter's time and
# memory against the counting's; and, on a sample of the kept windows of the
# 200 libraries with a batch + condition design, differential_windows against
# edgeR's public calls.
#
#   Rscript bench/bench_cohort.R
#   TOLVAR_BENCH_COHORT_LIBS   library counts of the runs (default "6,50,200")
#   TOLVAR_BENCH_COHORT_READS  reads per library (default 2e6)
#   TOLVAR_BENCH_COHORT_MODEL  kept windows of the model comparison (default
#                              20000; 0 skips it)
#   TOLVAR_BENCH_DIR           where the BAM files go (default
#                              build/bench-cohort; kept for the next run,
#                              removed with TOLVAR_BENCH_COHORT_CLEAN=1)
#
# Simulation (bench/replicate_libraries.R, as bench-replicates): sites every
# 3 to 17 kb, one in ten changing 3-fold in condition b (libraries alternate
# a, b); half of the reads over the whole genome. Libraries alternate between
# two batches in pairs; the second batch's level of every site is multiplied
# by a factor of its own (log-normal, sd 0.4), its depth differing too.
#
# Peak memory: the calling process's high-water mark of resident memory
# (VmHWM), each run in an R process of its own; the growth is that peak less
# the resident memory once the packages are loaded. Workers of
# BatchtoolsParam are processes of their own, not counted in the caller's;
# each holds its chromosome's counts of every file until the last file is
# read (a byte per window and file: chr1 of 200 libraries takes 1 GB), so
# there are 3 of them on this shared machine.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
here <- dirname(script)
source(file.path(here, "hg19.R"))
source(file.path(here, "replicate_libraries.R"))
source(file.path(here, "goal_lines.R"))

sizes <- as.integer(strsplit(Sys.getenv("TOLVAR_BENCH_COHORT_LIBS", "6,50,200"), ",")[[1]])
reads <- as.numeric(Sys.getenv("TOLVAR_BENCH_COHORT_READS", "2e6"))
model_windows <- as.integer(Sys.getenv("TOLVAR_BENCH_COHORT_MODEL", "20000"))
dir <- Sys.getenv("TOLVAR_BENCH_DIR", file.path(getwd(), "build", "bench-cohort"))
dir.create(dir, recursive = TRUE, showWarnings = FALSE)
dir <- normalizePath(dir)
threads <- 8L
extend <- 200
n_max <- max(sizes)

# ---- the libraries ------------------------------------------------------------

free_gb <- function(path) {
  out <- system2("df", c("-Pk", path), stdout = TRUE)
  as.numeric(strsplit(out[length(out)], "[[:space:]]+")[[1]][4]) / 2^20
}
# About 6 bytes a read in these BAM files (no names, sequences or qualities).
need_gb <- n_max * reads * 6 / 2^30 + 1
cat(sprintf("Disk: %.1f GB free at %s, about %.1f GB needed for %d libraries of %.1f M reads\n",
            free_gb(dir), dir, need_gb, n_max, reads / 1e6))
if (free_gb(dir) < need_gb) stop("not enough free disk for the libraries")

libs <- sprintf("L%03d", seq_len(n_max))
condition <- factor(ifelse(seq_len(n_max) %% 2 == 1, "a", "b"))
batch <- factor(ifelse(((seq_len(n_max) - 1) %/% 2) %% 2 == 0, "one", "two"))
set.seed(5)
depth <- ifelse(batch == "one", 1, 0.8) * stats::runif(n_max, 0.8, 1.2)
bams <- stats::setNames(file.path(dir, sprintf("%s_%.0f.bam", libs, reads)), libs)
todo <- which(!file.exists(paste0(bams, ".bai")))
if (length(todo)) {
  cat(sprintf("Writing %d libraries...\n", length(todo)))
  sites <- simulate_sites(hg19, 11)
  set.seed(12)
  batch_factor <- stats::rlnorm(nrow(sites), 0, 0.4)
  t_gen <- system.time(parallel::mclapply(todo, function(k) {
    write_library(bams[[k]], hg19, sites, reads, depth[k], condition[k] == "b", 1000 + k,
                  batch = if (batch[k] == "two") batch_factor else 1, samtools_threads = 1)
    NULL
  }, mc.cores = threads, mc.preschedule = FALSE))[["elapsed"]]
  cat(sprintf("  written in %.0f s\n", t_gen))
}
stopifnot(all(file.exists(paste0(bams, ".bai"))))

# ---- samtools view -c over the same files, 8 at once ------------------------------

samtools_time <- function(files) {
  list_file <- tempfile()
  writeLines(files, list_file)
  t <- system.time(out <- system2("sh", c("-c", shQuote(sprintf(
    "xargs -P %d -n 1 samtools view -c < %s", threads, list_file))), stdout = TRUE))[["elapsed"]]
  list(time = t, reads = sum(as.numeric(out)))
}

# ---- one run in its own R process -----------------------------------------------

driver <- tempfile(fileext = ".R")
writeLines(c(
  sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
  "args <- readRDS(commandArgs(TRUE)[1])",
  "suppressPackageStartupMessages({library(TOLVAR); library(SummarizedExperiment)})",
  "if (args$batchtools) suppressPackageStartupMessages(library(BiocParallel))",
  "if (!is.null(args$assay_file)) suppressPackageStartupMessages(library(HDF5Array))",
  "status <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(key, readLines('/proc/self/status'), value = TRUE))) * 1024",
  "reset_peak <- function() cat('5', file = '/proc/self/clear_refs')",
  "tolvar_threads(args$threads)",
  "bp <- if (args$batchtools) BatchtoolsParam(workers = args$workers, cluster = 'multicore')",
  "count <- function(filter, chromosomes = args$chromosomes, assay_file = args$assay_file) {",
  "  a <- list(args$files, width = 150, spacing = 50, extend = 200, background = 10000,",
  "            min_count = 0, filter = filter, assay_file = assay_file, BPPARAM = bp, progress = FALSE)",
  "  if (!is.null(chromosomes)) a$chromosomes <- chromosomes",
  "  do.call(window_counts, a)",
  "}",
  "invisible(gc()); reset_peak(); base <- status('VmRSS')",
  "out <- list(base = base)",
  "if (args$mode == 'count') {",
  "  out$time <- system.time(x <- count(list(fold = 3)))[['elapsed']]",
  "  out$peak <- status('VmHWM')",
  "  out$kept <- nrow(x); out$bins <- nrow(metadata(x)$background)",
  "  out$totals <- sum(x$totals)",
  "  if (!is.null(args$keep_file)) saveRDS(x, args$keep_file)",
  "} else {",
  "  # Every window of the smaller genome, then the filter, against the filter while counting.",
  "  out$time_all <- system.time(all <- count(NULL))[['elapsed']]",
  "  out$windows <- nrow(all)",
  "  invisible(gc()); reset_peak(); before <- status('VmRSS')",
  "  out$time_filter <- system.time(keep <- filter_windows(all, fold = 3))[['elapsed']]",
  "  out$filter_growth <- status('VmHWM') - before",
  "  out$counts_bytes <- as.numeric(object.size(assay(all, withDimnames = FALSE)))",
  "  ref <- all[keep, ]",
  "  all <- NULL; invisible(gc())",
  "  out$time <- system.time(x <- count(list(fold = 3)))[['elapsed']]",
  "  out$kept <- nrow(x)",
  "  out$identical <- identical(assay(x), assay(ref)) && identical(rowRanges(x), rowRanges(ref)) &&",
  "    identical(metadata(x)$background, metadata(ref)$background) && identical(x$totals, ref$totals)",
  "}",
  "saveRDS(out, args$out)"), driver)

run <- function(files, mode = "count", batchtools = FALSE, assay_file = NULL, chromosomes = NULL,
                keep_file = NULL, workers = 3L) {
  a <- list(files = unname(files), mode = mode, batchtools = batchtools, assay_file = assay_file,
            chromosomes = chromosomes, keep_file = keep_file, threads = threads, workers = workers,
            out = tempfile(fileext = ".rds"))
  args_file <- tempfile(fileext = ".rds")
  saveRDS(a, args_file)
  status <- system2(file.path(R.home("bin"), "Rscript"), c(driver, args_file))
  if (status != 0 || !file.exists(a$out)) stop("a benchmark run failed (", mode, ")")
  readRDS(a$out)
}

mb <- function(bytes) bytes / 2^20

# ---- counting with the filter, 6 to 200 libraries -------------------------------

growth <- list()
kept_200 <- NULL
# Above 50 libraries the kept counts go to disk: in memory, 200 libraries'
# kept windows take gigabytes on top of what the other runs of this shared
# machine hold.
on_disk <- function(n) n > 50
for (n in sizes) {
  files <- bams[seq_len(n)]
  sam <- samtools_time(files)
  keep_file <- if (n == n_max && model_windows > 0) file.path(dir, "kept.rds")
  h5 <- if (on_disk(n)) file.path(dir, sprintf("counts_%d_threads.h5", n))
  if (!is.null(h5)) unlink(h5)
  r <- run(files, keep_file = keep_file, assay_file = h5)
  if (!is.null(keep_file)) kept_200 <- keep_file
  growth[[length(growth) + 1]] <- data.frame(
    libraries = n, route = if (on_disk(n)) "threads, on disk" else "threads, in memory",
    seconds = r$time,
    vs_samtools = r$time / sam$time, peak_MB = mb(r$peak), growth_MB = mb(r$peak - r$base),
    kept_windows = r$kept, kept_MB = mb(r$kept * n * 4), bins_MB = mb(r$bins * n * 4),
    allowance_MB = mb(r$kept * n * 4 + r$bins * n * 4) + 64 * threads)
  cat(sprintf(paste("%3d libraries (%.0f M reads): %.1f s, samtools view -c %.1f s (%.2fx);",
                    "peak %.0f MB (growth %.0f MB) against kept counts %.0f MB + bins %.0f MB +",
                    "64 MB x %d threads = %.0f MB\n"),
              n, sam$reads / 1e6, r$time, sam$time, r$time / sam$time, mb(r$peak),
              mb(r$peak - r$base), mb(r$kept * n * 4), mb(r$bins * n * 4), threads,
              mb(r$kept * n * 4 + r$bins * n * 4) + 64 * threads))
}

if (n_max >= 200) {
  h5 <- file.path(dir, "counts_200.h5")
  unlink(h5)
  r <- run(bams, batchtools = TRUE, assay_file = h5)
  growth[[length(growth) + 1]] <- data.frame(
    libraries = n_max, route = "BatchtoolsParam, on disk", seconds = r$time,
    vs_samtools = NA_real_, peak_MB = mb(r$peak), growth_MB = mb(r$peak - r$base),
    kept_windows = r$kept, kept_MB = mb(r$kept * n_max * 4), bins_MB = mb(r$bins * n_max * 4),
    allowance_MB = NA_real_)
  cat(sprintf("%d libraries, on disk through BatchtoolsParam (3 multicore workers): %.1f s, caller's peak %.0f MB (goal: under 4096 MB)\n",
              n_max, r$time, mb(r$peak)))
  unlink(h5)
}

cat("\nHow time and memory grow with the libraries:\n")
tab <- do.call(rbind, growth)
print(format(tab, digits = 3), row.names = FALSE)
goals <- list()
at50 <- tab[tab$libraries == 50 & tab$route == "threads, in memory", ]
if (nrow(at50)) {
  goals$time50 <- list("50 libraries: counting time / samtools view -c (8 at once)", at50$vs_samtools, 1.5)
  goals$mem50 <- list("50 libraries: peak growth (MB) / kept + bins + 64 MB per thread", at50$growth_MB / at50$allowance_MB, 1)
}
bt <- tab[tab$route == "BatchtoolsParam, on disk", ]
if (nrow(bt)) goals$bt <- list(sprintf("%d libraries on disk, BatchtoolsParam: caller's peak (MB)", bt$libraries), bt$peak_MB, 4096)

# ---- identical to counting everything and filtering after ------------------------

n_id <- min(50L, n_max)
r <- run(bams[seq_len(n_id)], mode = "identity", chromosomes = c("chr21", "chr22"))
cat(sprintf(paste("\nchr21 + chr22, %d libraries: every window (%d) counted in %.1f s; filter_windows",
                  "%.2f s (%.3fx the counting), its memory growth %.1f MB against counts of %.0f MB;",
                  "counting with the filter %.1f s, %d windows kept, identical to filtering after: %s\n"),
            n_id, r$windows, r$time_all, r$time_filter, r$time_filter / r$time_all,
            mb(r$filter_growth), mb(r$counts_bytes), r$time, r$kept, r$identical))
goals$filter <- list("filter_windows' time / counting every window's", r$time_filter / r$time_all, 1)
goals$identical <- list("counting with the filter identical to filtering after (1 = yes)", as.numeric(r$identical), 1)
cat("\nGoals:\n")
for (g in goals) {
  if (grepl("identical", g[[1]])) goal(g[[1]], g[[2]], g[[3]], below = FALSE) else goal(g[[1]], g[[2]], g[[3]])
}

# ---- the model on the 200 libraries' kept windows --------------------------------

if (!is.null(kept_200)) {
  suppressPackageStartupMessages({library(TOLVAR); library(SummarizedExperiment); library(edgeR)})
  x <- readRDS(kept_200)
  x <- normalize_windows(x)
  take <- round(seq(1, nrow(x), length.out = min(model_windows, nrow(x))))
  x <- x[take, ]
  SummarizedExperiment::assay(x, withDimnames = FALSE) <- as.matrix(SummarizedExperiment::assay(x, withDimnames = FALSE))
  design <- stats::model.matrix(~batch + condition)
  t_tv <- system.time(res <- differential_windows(x, design))[["elapsed"]]
  t_by_hand <- system.time({
    y <- DGEList(assay(x), lib.size = x$totals, norm.factors = x$norm.factors)
    y <- estimateDisp(y, design)
    fit <- glmQLFit(y, design, robust = TRUE)
    tab <- glmQLFTest(fit)$table
  })[["elapsed"]]
  cat(sprintf(paste("\ndifferential_windows, %d windows x %d libraries, ~batch + condition:",
                    "%.1f s against edgeR by hand %.1f s (%.2fx); identical to edgeR's table: %s\n"),
              nrow(x), ncol(x), t_tv, t_by_hand, t_tv / t_by_hand,
              identical(res[c("logFC", "logCPM", "F", "PValue")], tab[c("logFC", "logCPM", "F", "PValue")])))
  unlink(kept_200)
  x <- NULL
  unlink(file.path(dir, sprintf("counts_%d_threads.h5", n_max)))
}

if (identical(Sys.getenv("TOLVAR_BENCH_COHORT_CLEAN"), "1")) {
  unlink(c(bams, paste0(bams, ".bai")))
  cat("Removed the libraries.\n")
}
