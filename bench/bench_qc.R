# The quality control of two libraries of a human's size against deeptools on
# the same files and threads: hg19's 24 chromosomes, two BAM files of 30
# million single-end reads each (bench-realdata's generators and files), and
# 60000 genes.
#
#   1. correlation, PCA and fingerprint: qc_scan() + qc_correlation() +
#      qc_pca() + qc_fingerprint() and their three pictures, against
#      multiBamSummary bins + plotCorrelation + plotPCA + plotFingerprint
#      (with --JSDsample), deeptools with -p THREADS;
#   2. the matrix around the genes' starts (3 kb each side, bins of 10) and of
#      the genes scaled to 5 kb with 1 kb flanks (bins of 50), from two bigWig
#      files: signal_matrix() against computeMatrix -p THREADS.
#
# Every run is a process of its own timed by GNU time: its elapsed seconds
# and its peak resident memory (for deeptools, whose workers are processes of
# their own, the largest of them). Then the numbers are set against each
# other: the bins, the correlation (to deeptools' four decimals), the PCA's
# eigenvalues and loadings (up to sign), the fingerprint's metrics and the
# matrices (to computeMatrix's six decimals).
#
#   make bench-qc                                          the whole genome, 2 x 30 M
#   TOLVAR_BENCH_QC_SCALE=0.1 TOLVAR_BENCH_QC_READS=3 \
#     make bench-qc                                        a tenth of it, as dense
#
# TOLVAR_BENCH_QC_THREADS sets the threads of both sides (default 8). The
# files are kept in TOLVAR_BENCH_DIR (default tolvar-bench-realdata in $TMPDIR
# or /tmp), shared with bench-realdata.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(TOLVAR))

number_env <- function(name, default) {
  v <- suppressWarnings(as.numeric(Sys.getenv(name, default)))
  if (length(v) != 1 || !is.finite(v) || v <= 0) stop(name, " must be a positive number")
  v
}
scale <- number_env("TOLVAR_BENCH_QC_SCALE", "1")
millions <- number_env("TOLVAR_BENCH_QC_READS", "30")
threads <- as.integer(number_env("TOLVAR_BENCH_QC_THREADS", "8"))
tmp <- Sys.getenv("TMPDIR", "/tmp")
dir <- Sys.getenv("TOLVAR_BENCH_DIR", file.path(if (nzchar(tmp)) tmp else "/tmp",
                                                "tolvar-bench-realdata"))
dir.create(dir, recursive = TRUE, showWarnings = FALSE)
dir <- normalizePath(dir)
for (tool in c("samtools", "multiBamSummary", "plotCorrelation", "plotPCA", "plotFingerprint",
               "computeMatrix")) {
  if (!nzchar(Sys.which(tool))) stop(tool, " is needed for the benchmark")
}
gnu_time <- "/usr/bin/time"
if (!file.exists(gnu_time)) stop("GNU time (/usr/bin/time) is needed for the benchmark")

bench_dir <- dirname(normalizePath(sub("^--file=", "",
                                      grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(bench_dir, "hg19.R"))
source(file.path(bench_dir, "generators.R"))
chr_lengths <- pmax(floor(hg19 * scale), 1)

build <- function(name, libs = character()) build_generator(name, dir, bench_dir, libs)

scale_tag <- format(scale)
bam <- file.path(dir, sprintf("%s_%s_%sM.bam", c("control", "treated"), scale_tag,
                              format(millions)))
gen_reads <- build("gen_reads", c("-lhts", "-lm"))
for (i in 1:2) {
  made(paste0(bam[i], ".bai"), sprintf("%s M reads", format(millions)), function(part) {
    args <- c(bam[i], format(millions * 1e6, scientific = FALSE), i, 8, "-",
              format(scale, digits = 15))
    if (system2(gen_reads, args, stdout = FALSE) != 0) stop("the read generator failed")
    if (system2("samtools", c("index", "-@", "8", bam[i], part)) != 0) stop("samtools index failed")
  })
}
# Genes as BED 6: 60000 (at scale 1) spread over the chromosomes by length,
# spans from 1 kb to 200 kb (log-uniform), both strands.
genes <- file.path(dir, sprintf("genes_%s.bed", scale_tag))
made(genes, sprintf("%.0f genes", 60000 * scale), function(part) {
  set.seed(7)
  n <- max(50, round(60000 * scale))
  chr <- sample(names(chr_lengths), n, replace = TRUE, prob = chr_lengths)
  span <- pmin(round(exp(stats::runif(n, log(1000), log(200000)))), chr_lengths[chr] - 1)
  start <- floor(stats::runif(n) * (chr_lengths[chr] - span))
  o <- order(match(chr, names(chr_lengths)), start)
  writeLines(sprintf("%s\t%.0f\t%.0f\tG%06d\t0\t%s", chr[o], start[o], start[o] + span[o],
                     seq_len(n), sample(c("+", "-"), n, replace = TRUE)), part)
})
# The libraries' coverage as bigWig files: reads per million in bins of 50.
bw <- file.path(dir, sprintf("%s_%s_%sM_50.bw", c("control", "treated"), scale_tag,
                             format(millions)))
for (i in 1:2) {
  made(bw[i], "bigWig of bins of 50", function(part) {
    set <- read_bins(bam[i], bin_size = 50, progress = FALSE)[[1]]
    export_track(set, paste0(part, ".bw"), what = "normalised")
    file.rename(paste0(part, ".bw"), part)
  })
}

run_dir <- file.path(dir, "qc-run")
unlink(run_dir, recursive = TRUE)
dir.create(run_dir)
on.exit(unlink(run_dir, recursive = TRUE), add = TRUE)

# One timed process: its elapsed seconds and peak memory (MB).
timed <- function(cmd, args, label) {
  log <- file.path(run_dir, paste0(gsub("[^A-Za-z0-9]", "_", label), ".time"))
  out <- file.path(run_dir, paste0(gsub("[^A-Za-z0-9]", "_", label), ".out"))
  status <- system2(gnu_time, shQuote(c("-f", "%e %M", "-o", log, cmd, args)), stdout = out,
                    stderr = out)
  if (status != 0) {
    cat(readLines(out), sep = "\n")
    stop(label, " failed")
  }
  v <- scan(log, quiet = TRUE, what = "")
  v <- as.numeric(v[length(v) - 1:0])
  cat(sprintf("  %-44s %8.1f s  %7.0f MB\n", label, v[1], v[2] / 1024))
  c(seconds = v[1], peak_mb = v[2] / 1024)
}
rscript <- function(lines) {
  script <- tempfile(fileext = ".R", tmpdir = run_dir)
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
               "suppressPackageStartupMessages(library(TOLVAR))",
               sprintf("options(TOLVAR.threads = %d)", threads), lines), script)
  c("--vanilla", script)
}
bams <- c(control = bam[1], treated = bam[2])
cat(sprintf("\nquality control on %.0f Mb (scale %s), 2 x %s M reads, %d threads; load average %s\n",
            sum(chr_lengths) / 1e6, scale_tag, format(millions), threads,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))

# ---- 1. correlation, PCA, fingerprint -------------------------------------------
cat("\ncorrelation + PCA + fingerprint\n")
ours_rds <- file.path(run_dir, "ours.rds")
ours_qc <- timed(file.path(R.home("bin"), "Rscript"), rscript(c(
  sprintf("bams <- c(control = %s, treated = %s)", deparse(bam[1]), deparse(bam[2])),
  "qc <- qc_scan(bams, bin_size = 10000, fingerprint_bin = 500, fingerprint_samples = 5e5,",
  "              progress = FALSE)",
  "cor <- qc_correlation(qc)",
  "pca <- qc_pca(qc)",
  "fp <- qc_fingerprint(qc, control = 'control')",
  sprintf("plot_correlation(cor, %s)", deparse(file.path(run_dir, "ours_cor.png"))),
  sprintf("plot_pca(pca, %s)", deparse(file.path(run_dir, "ours_pca.png"))),
  sprintf("plot_fingerprint(fp, %s)", deparse(file.path(run_dir, "ours_fp.png"))),
  sprintf("saveRDS(list(qc = qc, cor = cor, pca = pca, fp = fp), %s)", deparse(ours_rds)))),
  "TOLVAR qc_scan + correlation + PCA + fingerprint")
p <- as.character(threads)
flags <- c("--samFlagExclude", "2820")
dt <- rbind(
  timed(Sys.which("multiBamSummary"), c("bins", "-b", bam, "--binSize", "10000", "-p", p, flags,
                                        "-o", file.path(run_dir, "bins.npz"), "--outRawCounts",
                                        file.path(run_dir, "bins.tab")),
        "deeptools multiBamSummary bins"),
  timed(Sys.which("plotCorrelation"), c("-in", file.path(run_dir, "bins.npz"), "-c", "pearson",
                                        "-p", "heatmap", "-o", file.path(run_dir, "dt_cor.png"),
                                        "--outFileCorMatrix", file.path(run_dir, "cor.tab")),
        "deeptools plotCorrelation"),
  timed(Sys.which("plotPCA"), c("-in", file.path(run_dir, "bins.npz"), "-o",
                                file.path(run_dir, "dt_pca.png"), "--outFileNameData",
                                file.path(run_dir, "pca.tab")),
        "deeptools plotPCA"),
  timed(Sys.which("plotFingerprint"), c("-b", bam, "--binSize", "500", "--numberOfSamples",
                                        "500000", "-p", p, flags, "--JSDsample", bam[1],
                                        "-plot", file.path(run_dir, "dt_fp.png"),
                                        "--outQualityMetrics", file.path(run_dir, "fpq.tab"),
                                        "--outRawCounts", file.path(run_dir, "fp.tab")),
        "deeptools plotFingerprint"))
dt_qc <- c(seconds = sum(dt[, "seconds"]), peak_mb = max(dt[, "peak_mb"]))

# ---- 2. the matrix around the genes -----------------------------------------------
cat("\nmatrix around the genes (two bigWig files)\n")
matrix_modes <- list(
  reference = list(dt = c("reference-point", "-b", "3000", "-a", "3000", "--binSize", "10"),
                   ours = "mode = 'reference-point', upstream = 3000, downstream = 3000, bin_size = 10"),
  scaled = list(dt = c("scale-regions", "-b", "1000", "-a", "1000", "-m", "5000", "--binSize", "50"),
                ours = "mode = 'scale-regions', upstream = 1000, downstream = 1000, body = 5000, bin_size = 50"))
matrix_times <- list()
for (k in names(matrix_modes)) {
  mm <- matrix_modes[[k]]
  rds <- file.path(run_dir, paste0("ours_", k, ".rds"))
  ours <- timed(file.path(R.home("bin"), "Rscript"), rscript(c(
    sprintf("m <- signal_matrix(c(%s, %s), %s, %s)", deparse(bw[1]), deparse(bw[2]), deparse(genes),
            mm$ours),
    # computeMatrix writes its gzip-compressed matrix; the matrix here is
    # saved uncompressed for the comparison below, which takes a second.
    sprintf("saveRDS(m, %s, compress = FALSE)", deparse(rds)))), sprintf("TOLVAR signal_matrix (%s)", k))
  theirs <- timed(Sys.which("computeMatrix"), c(mm$dt, "-S", bw, "-R", genes, "-p", p, "-o",
                                                file.path(run_dir, paste0("dt_", k, ".gz"))),
                  sprintf("deeptools computeMatrix (%s)", k))
  matrix_times[[k]] <- list(ours = ours, theirs = theirs)
}

# ---- agreement ---------------------------------------------------------------------
cat("\nagreement\n")
res <- readRDS(ours_rds)
raw <- utils::read.table(file.path(run_dir, "bins.tab"), comment.char = "#",
                         colClasses = c("character", "numeric", "numeric", "numeric", "numeric"))
chr_of <- rep(res$qc$chromosomes$chr, diff(res$qc$bin_first))
start_of <- (sequence(diff(res$qc$bin_first)) - 1) * 10000
at <- match(paste(raw$V1, raw$V2), paste(chr_of, start_of))
bins_diff <- max(abs(as.matrix(raw[, 4:5]) - res$qc$bins[at, ]))
cat(sprintf("  bins: %d of %d, largest difference %g\n", sum(!is.na(at)), nrow(res$qc$bins),
            bins_diff))
cor_dt <- as.matrix(utils::read.table(file.path(run_dir, "cor.tab"), skip = 2)[, -1])
cat(sprintf("  Pearson correlation: %.6f here, %.4f deeptools (its four decimals), difference %.1e\n",
            res$cor[1, 2], cor_dt[1, 2], abs(res$cor[1, 2] - cor_dt[1, 2])))
pca_dt <- utils::read.table(file.path(run_dir, "pca.tab"), skip = 2)
eig_diff <- max(abs(res$pca$eigenvalues - pca_dt[[ncol(pca_dt)]]) / pca_dt[[ncol(pca_dt)]])
load_diff <- max(abs(abs(res$pca$coordinates) - abs(as.matrix(pca_dt[, 2:3]))))
cat(sprintf("  PCA: eigenvalues %s here, %s deeptools (relative difference %.1e); loadings differ by %.1e\n",
            paste(format(res$pca$eigenvalues, digits = 6), collapse = ", "),
            paste(format(pca_dt[[ncol(pca_dt)]], digits = 6), collapse = ", "), eig_diff, load_diff))
cat("    (of bins tied in variance at the 1000th place, each side takes its own; deeptools'\n")
cat("     own choice changes from run to run with the order its shuffled pieces return in)\n")
fpq <- utils::read.delim(file.path(run_dir, "fpq.tab"), check.names = FALSE)
cols <- c(AUC = "AUC", synthetic_AUC = "Synthetic AUC", X_intercept = "X-intercept",
          elbow = "Elbow Point", synthetic_elbow = "Synthetic Elbow Point",
          JS_distance = "JS Distance", synthetic_JS_distance = "Synthetic JS Distance",
          percent_enriched = "% genome enriched", diff_enrichment = "diff. enrichment",
          CHANCE_divergence = "CHANCE divergence")
fp_raw <- as.matrix(utils::read.table(file.path(run_dir, "fp.tab"), skip = 2))
cat(sprintf("  fingerprint bins: %d here, %d deeptools; their sorted values %s; bases in them %s\n",
            nrow(res$qc$fingerprint), nrow(fp_raw),
            if (nrow(fp_raw) == nrow(res$qc$fingerprint) &&
                identical(apply(fp_raw, 2, sort), apply(unname(res$qc$fingerprint), 2, sort)))
              "identical" else "differ",
            paste(sprintf("%+.2f%%", 100 * (colSums(res$qc$fingerprint) / colSums(fp_raw) - 1)),
                  collapse = " ")))
cat("    (deeptools 3.5.1 counts only the first aligned block of a read its CIGAR splits:\n")
cat("     the generated reads have a 1-3 base insertion or deletion in 15% of them)\n")
for (k in names(cols)) {
  a <- res$fp$metrics[[k]]
  b <- fpq[[cols[[k]]]]
  cat(sprintf("    %-22s %s here, %s deeptools\n", cols[[k]],
              paste(format(a, digits = 8), collapse = " "),
              paste(format(b, digits = 8), collapse = " ")))
}
cat("    (deeptools' CHANCE reads its bins in the order its shuffled pieces of work return them)\n")
for (k in names(matrix_modes)) {
  m <- readRDS(file.path(run_dir, paste0("ours_", k, ".rds")))
  theirs <- as.data.frame(data.table::fread(
    cmd = paste("zcat", shQuote(file.path(run_dir, paste0("dt_", k, ".gz")))), skip = 1,
    sep = "\t", header = FALSE, na.strings = "nan"))
  v <- as.matrix(theirs[, -(1:6)])
  row <- match(theirs$V4, m$regions$name)
  ours <- m$matrix[row, , drop = FALSE]
  text <- function(x) {
    t <- sprintf("%f", x)
    t[is.na(x)] <- "nan"
    t
  }
  same <- mean(text(ours) == text(v))
  cat(sprintf("  matrix (%s): %d x %d here, %d x %d deeptools; %.4f%% of the values identical to its six decimals, largest difference %.2g\n",
              k, nrow(m$matrix), ncol(m$matrix), nrow(v), ncol(v), 100 * same,
              max(abs(ours - v), na.rm = TRUE)))
}

cat("\nsummary (deeptools with -p", threads, "against", threads, "threads)\n")
cat(sprintf("  %-34s %9s %9s %7s %9s %9s\n", "", "TOLVAR s", "deeptools", "ratio", "TOLVAR MB",
            "dt MB"))
line <- function(name, a, b) {
  cat(sprintf("  %-34s %9.1f %9.1f %6.1fx %9.0f %9.0f\n", name, a[["seconds"]], b[["seconds"]],
              b[["seconds"]] / a[["seconds"]], a[["peak_mb"]], b[["peak_mb"]]))
}
line("correlation + PCA + fingerprint", ours_qc, dt_qc)
for (k in names(matrix_times)) {
  line(sprintf("matrix around 60000 genes (%s)", k), matrix_times[[k]]$ours,
       matrix_times[[k]]$theirs)
}
cat("  (goals: at least 5x faster on both; deeptools' memory is its largest process)\n")
