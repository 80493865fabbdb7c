# Reads to sliding windows: window_counts() against what users run instead,
# on the same generated libraries in one run. Every run is its own process, so
# that peak memory is measured per tool.
#
# Data: the genome of bench_reads.R (442 Mb over 24 chromosomes), six BAM
# files of TOLVAR_BENCH_WINDOW_READS million single-end reads each (default 2;
# 20 for the figures of the goals), written to TOLVAR_BENCH_DIR (default
# build/bench-windows) and kept for the next run. Windows of 150 bases every
# 50, reads extended to 150 bases, background bins of 10 kb, windows kept
# when the six libraries hold at least 10 reads.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(TOLVAR))

millions <- as.numeric(Sys.getenv("TOLVAR_BENCH_WINDOW_READS", "2"))
dir <- Sys.getenv("TOLVAR_BENCH_DIR", file.path("build", "bench-windows"))
dir.create(dir, recursive = TRUE, showWarnings = FALSE)
dir <- normalizePath(dir)
gen <- file.path(dir, "gen_reads")
if (system2("gcc", c("-O2", "-o", gen, "bench/gen_reads.c", "-lhts", "-lm")) != 0) {
  stop("cannot build the data generator")
}
samtools <- Sys.which("samtools")
if (!nzchar(samtools)) stop("samtools is needed for the benchmark")
if (!file.exists("/usr/bin/time")) stop("GNU time (/usr/bin/time) is needed for the benchmark")

tag <- format(millions)
bams <- file.path(dir, sprintf("lib%d_%sM.bam", 1:6, tag))
for (i in seq_along(bams)) {
  if (file.exists(paste0(bams[i], ".bai"))) next
  cat(sprintf("generating %s ...\n", basename(bams[i])))
  if (system2(gen, c(bams[i], millions * 1e6, 100 + i, 8), stdout = FALSE) != 0) {
    stop("the data generator failed")
  }
  if (system2(samtools, c("index", "-@", "8", bams[i])) != 0) stop("samtools index failed")
}

width <- 150
spacing <- 50
extend <- 150
background <- 10000
min_count <- 10

# Elapsed seconds and peak resident memory (MB) of one command.
timed <- function(cmd, args, stdout = FALSE) {
  tf <- tempfile()
  out <- system2("/usr/bin/time", c("-f", "'%e %M'", "-o", tf, cmd, args), stdout = stdout,
                 stderr = FALSE)
  v <- as.numeric(strsplit(readLines(tf)[1], " ")[[1]])
  list(time = v[1], peak = v[2] / 1024, out = out)
}

rss_lines <- c(
  "rss <- function(key) { s <- readLines('/proc/self/status'); as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(key, s, value = TRUE))) / 1024 }",
  "invisible(gc()); before <- rss('^VmRSS')")

# window_counts in a fresh R process: the time of the call, the peak memory
# above the process before the call, the counts written out.
tolvar_run <- function(threads, out) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages({library(TOLVAR); library(SummarizedExperiment)})",
    sprintf("tolvar_threads(%d)", threads),
    rss_lines,
    sprintf(paste("t <- system.time(x <- window_counts(%s, width = %d, spacing = %d, extend = %d,",
                  "background = %d, min_count = %d, progress = FALSE))[['elapsed']]"),
            paste(deparse(bams), collapse = ""), width, spacing, extend, background, min_count),
    "peak <- rss('^VmHWM') - before",
    sprintf("con <- file(%s, 'wb'); writeBin(as.vector(assay(x)), con); writeBin(start(rowRanges(x)), con); close(con)",
            deparse(out)),
    "bg <- metadata(x)$background",
    "mb <- function(o) as.numeric(utils::object.size(o)) / 2^20",
    paste("cat(t, peak, nrow(x), nrow(bg), sum(x$totals), mb(assay(x, withDimnames = FALSE)),",
          "mb(rowRanges(x)), mb(assay(bg, withDimnames = FALSE)) + mb(rowRanges(bg)), '\\n')")),
    script)
  r <- suppressWarnings(system2("Rscript", script, stdout = TRUE))
  v <- as.numeric(strsplit(trimws(r[length(r)]), " +")[[1]])
  list(time = v[1], peak = v[2], kept = v[3], bins = v[4], totals = v[5], counts_mb = v[6],
       ranges_mb = v[7], bg_mb = v[8], out = out)
}
read_result <- function(path, n) readBin(path, "integer", n * 7)

rows <- list()
add <- function(tool, threads, time, peak, same, note = "") {
  rows[[length(rows) + 1]] <<- data.frame(tool = tool, threads = threads, time_s = round(time, 2),
                                          peak_MB = round(peak), identical = same, note = note,
                                          stringsAsFactors = FALSE)
}

cat(sprintf("6 BAM files of %s M reads; windows of %d every %d, reads extended to %d, min_count %d\n",
            tag, width, spacing, extend, min_count))
for (b in bams) invisible(timed(samtools, c("view", "-c", b)))  # warm the page cache

# samtools view -c over the six files, one after the other on one thread.
sam_time <- 0
sam_peak <- 0
for (b in bams) {
  r <- timed(samtools, c("view", "-c", b), stdout = TRUE)
  sam_time <- sam_time + r$time
  sam_peak <- max(sam_peak, r$peak)
}
add("samtools view -c (6 files in turn)", 1, sam_time, sam_peak, NA)

tol <- list()
for (th in c(1, 8)) tol[[as.character(th)]] <- tolvar_run(th, file.path(dir, sprintf("tolvar_%d.bin", th)))
kept <- tol[["1"]]$kept
ref <- read_result(tol[["1"]]$out, kept)
for (th in c(1, 8)) {
  r <- tol[[as.character(th)]]
  add("TOLVAR window_counts", th, r$time, r$peak, identical(read_result(r$out, kept), ref),
      sprintf("%.0f windows kept, %.0f background bins, %.0f reads counted", r$kept, r$bins,
              r$totals))
}

# GenomicAlignments as users write it: every file's reads of a chromosome,
# extended, counted over that chromosome's sliding windows.
ga_script <- file.path(dir, "ga_windows.R")
writeLines(c(
  "suppressPackageStartupMessages({library(GenomicAlignments); library(Rsamtools)})",
  sprintf("bams <- %s; out <- %s", paste(deparse(bams), collapse = ""),
          deparse(file.path(dir, "ga.bin"))),
  sprintf("width <- %d; spacing <- %d; extend <- %d; min_count <- %d", width, spacing, extend,
          min_count),
  "lens <- seqlengths(seqinfo(BamFile(bams[1])))",
  "t <- system.time({",
  "  flag <- scanBamFlag(isUnmappedQuery = FALSE, isSecondaryAlignment = FALSE,",
  "                      isSupplementaryAlignment = FALSE, isNotPassingQualityControls = FALSE)",
  "  res <- lapply(names(lens), function(chr) {",
  "    starts <- seq(1, lens[[chr]], by = spacing)",
  "    windows <- GRanges(chr, IRanges(starts, pmin(starts + width - 1, lens[[chr]])))",
  "    p <- ScanBamParam(flag = flag, which = GRanges(chr, IRanges(1, lens[[chr]])))",
  "    counts <- vapply(bams, function(b) {",
  "      g <- granges(readGAlignments(b, param = p))",
  "      g <- trim(suppressWarnings(resize(g, extend, fix = 'start')))",
  "      countOverlaps(windows, g)",
  "    }, integer(length(windows)))",
  "    keep <- rowSums(counts) >= min_count",
  "    list(counts = counts[keep, , drop = FALSE], starts = as.integer(starts[keep]))",
  "  })",
  "  counts <- do.call(rbind, lapply(res, `[[`, 'counts'))",
  "  starts <- unlist(lapply(res, `[[`, 'starts'))",
  "})[['elapsed']]",
  "con <- file(out, 'wb'); writeBin(as.vector(counts), con); writeBin(starts, con); close(con)",
  "cat(t, nrow(counts), '\\n')"), ga_script)
ga <- timed("Rscript", ga_script, stdout = TRUE)
ga_v <- as.numeric(strsplit(trimws(ga$out[length(ga$out)]), " +")[[1]])
ga_time <- ga_v[1]
add("GenomicAlignments + countOverlaps", 1, ga_time, ga$peak,
    ga_v[2] == kept && identical(read_result(file.path(dir, "ga.bin"), kept), ref),
    "readGAlignments, resize, countOverlaps per chromosome; time of the pipeline")

table <- do.call(rbind, rows)
print(table, row.names = FALSE)

goal <- function(text, value, limit, below = TRUE) {
  ok <- if (below) value <= limit else value >= limit
  cat(sprintf("  %-62s %8.2f (goal %s %.2f) %s\n", text, value, if (below) "<=" else ">=", limit,
              if (isTRUE(ok)) "met" else "NOT met"))
}
# What the call must hold: the kept counts and the background counts (four
# bytes per library each), and 64 MB per thread.
kept_mb <- kept * 6 * 4 / 2^20
bg_mb <- tol[["1"]]$bins * 6 * 4 / 2^20
cat(sprintf("\nKept counts %.1f MB, background counts %.1f MB\n", kept_mb, bg_mb))
# What the result itself holds, besides the counts the goal allows for: the
# windows' ranges (a start and a width each) and the background's bins.
held <- with(tol[["1"]], counts_mb + ranges_mb + bg_mb)
cat(sprintf(paste("The result holds %.1f MB: counts %.1f, windows' ranges %.1f, background",
                  "bins and counts %.1f; peak above it: %.1f MB on 1 thread, %.1f MB on 8\n"),
            held, tol[["1"]]$counts_mb, tol[["1"]]$ranges_mb, tol[["1"]]$bg_mb,
            tol[["1"]]$peak - held, tol[["8"]]$peak - held))
cat("Goals\n")
goal("GenomicAlignments / TOLVAR on 1 thread", ga_time / tol[["1"]]$time, 5, below = FALSE)
goal("GenomicAlignments / TOLVAR on 8 threads", ga_time / tol[["8"]]$time, 20, below = FALSE)
goal("TOLVAR 1 thread / samtools view -c over the six files", tol[["1"]]$time / sam_time, 1.5)
goal("peak MB, 1 thread / (kept + background + 64)", tol[["1"]]$peak / (kept_mb + bg_mb + 64), 1)
goal("peak MB, 8 threads / (kept + background + 8 x 64)",
     tol[["8"]]$peak / (kept_mb + bg_mb + 8 * 64), 1)
