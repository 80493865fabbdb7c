# The README's quick start end to end on data of a human's size: hg19's 24
# chromosomes (3.1 Gb), two BAM files of 30 million single-end reads each, a
# FASTA file of the genome and a GTF of 60000 genes, with bins of 50 and windows
# of 500 every 250 (12.4 million windows). It prints every step's time and the
# process's peak memory during it, the size of the two sets and of the profile,
# and the peak over that size.
#
#   make bench-realdata                                   the whole genome, 30 M reads
#   TOLVAR_BENCH_REALDATA_SCALE=0.1 \
#   TOLVAR_BENCH_REALDATA_READS=3 make bench-realdata     a tenth of it, as dense
#
# TOLVAR_BENCH_REALDATA_SCALE multiplies hg19's chromosome lengths (default 1),
# TOLVAR_BENCH_REALDATA_READS is the millions of reads per BAM file (default
# 30), TOLVAR_BENCH_REALDATA_THREADS the library's threads (default 8).
#
# The files are made in TOLVAR_BENCH_DIR (default tolvar-bench-realdata in the
# temporary folder, $TMPDIR or /tmp) and kept there for the next run; they are
# made again only for another scale or number of reads. The genome is a plain
# FASTA file: motif_sites() reads gzip and bgzip too, but compressing 3.1 Gb
# takes minutes and decompressing it would be timed as part of the step
# (`make bench-motif` times the compressed reads).
#
# The quick start runs in an R process of its own, so that its memory is its
# own: the peak of a step is the process's high-water mark of resident memory
# (VmHWM) during that step, the mark being reset before each step (writing 5 to
# /proc/self/clear_refs); the whole run's peak is the largest of them.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))

number_env <- function(name, default) {
  v <- suppressWarnings(as.numeric(Sys.getenv(name, default)))
  if (length(v) != 1 || !is.finite(v) || v <= 0) stop(name, " must be a positive number")
  v
}
scale <- number_env("TOLVAR_BENCH_REALDATA_SCALE", "1")
millions <- number_env("TOLVAR_BENCH_REALDATA_READS", "30")
threads <- number_env("TOLVAR_BENCH_REALDATA_THREADS", "8")
tmp <- Sys.getenv("TMPDIR", "/tmp")
dir <- Sys.getenv("TOLVAR_BENCH_DIR", file.path(if (nzchar(tmp)) tmp else "/tmp",
                                                "tolvar-bench-realdata"))
dir.create(dir, recursive = TRUE, showWarnings = FALSE)
dir <- normalizePath(dir)
samtools <- Sys.which("samtools")
if (!nzchar(samtools)) stop("samtools is needed for the benchmark")

bench_dir <- dirname(normalizePath(sub("^--file=", "",
                                      grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(bench_dir, "hg19.R"))
source(file.path(bench_dir, "generators.R"))
# The generators' lengths: floor(hg19 * scale), at least 1.
chr_lengths <- pmax(floor(hg19 * scale), 1)  # keeps the names

build <- function(name, libs = character()) build_generator(name, dir, bench_dir, libs)
gen_genome <- build("gen_genome")
gen_reads <- build("gen_reads", c("-lhts", "-lm"))

scale_tag <- format(scale)
fasta <- file.path(dir, sprintf("genome_%s.fa", scale_tag))
gtf <- file.path(dir, sprintf("genes_%s.gtf", scale_tag))
bam <- file.path(dir, sprintf("%s_%s_%sM.bam", c("control", "treated"), scale_tag,
                              format(millions)))

made(fasta, sprintf("%.0f Mb", sum(chr_lengths) / 1e6), function(part) {
  if (system2(gen_genome, c(part, 2026, format(scale, digits = 15))) != 0) {
    stop("the genome generator failed")
  }
})
for (i in 1:2) {
  made(paste0(bam[i], ".bai"), sprintf("%s M reads", format(millions)), function(part) {
    args <- c(bam[i], format(millions * 1e6, scientific = FALSE), i, 8, "-",
              format(scale, digits = 15))
    if (system2(gen_reads, args, stdout = FALSE) != 0) stop("the read generator failed")
    if (system2(samtools, c("index", "-@", "8", bam[i], part)) != 0) stop("samtools index failed")
  })
}

# Genes as an annotation has them: 60000 genes (at scale 1) spread over the
# chromosomes by length, 1 to 3 transcripts each over 2 to 10 exons, spans
# from 1 kb to 200 kb (log-uniform).
made(gtf, sprintf("%.0f genes", 60000 * scale), function(part) {
  set.seed(7)
  n <- max(50, round(60000 * scale))
  chr <- sample(names(chr_lengths), n, replace = TRUE, prob = chr_lengths)
  span <- pmin(round(exp(stats::runif(n, log(1000), log(200000)))), chr_lengths[chr] - 1)
  start <- 1 + floor(stats::runif(n) * (chr_lengths[chr] - span))
  end <- start + span - 1
  strand <- sample(c("+", "-"), n, replace = TRUE)
  id <- sprintf("G%06d", seq_len(n))
  attrs <- sprintf("gene_id \"%s\"; gene_name \"%s\";", id, id)
  line <- function(chr, type, start, end, strand, attrs) {
    sprintf("%s\tbench\t%s\t%.0f\t%.0f\t.\t%s\t.\t%s", chr, type, start, end, strand, attrs)
  }
  out <- vector("list", n)
  for (g in seq_len(n)) {
    tx <- sample(1:3, 1)
    rows <- line(chr[g], "gene", start[g], end[g], strand[g], attrs[g])
    for (k in seq_len(tx)) {
      ta <- sprintf("%s transcript_id \"%s.%d\";", attrs[g], id[g], k)
      ne <- max(1, min(sample(2:10, 1), span[g] %/% 100))
      cuts <- sort(sample.int(span[g] - 1, 2 * ne - 2))
      ex_start <- start[g] + c(0, cuts[c(FALSE, TRUE)])
      ex_end <- start[g] - 1 + c(cuts[c(TRUE, FALSE)], span[g])
      rows <- c(rows, line(chr[g], "transcript", start[g], end[g], strand[g], ta),
                line(chr[g], "exon", ex_start, ex_end, strand[g], ta))
    }
    out[[g]] <- rows
  }
  writeLines(c("#!genome-build bench", unlist(out)), part)
})

# ---- the quick start, in a process of its own ----------------------------------
out_dir <- file.path(dir, "out")
dir.create(out_dir, showWarnings = FALSE)
result <- tempfile(fileext = ".rds")
script <- tempfile(fileext = ".R")
writeLines(c(
  sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
  "suppressPackageStartupMessages({library(TOLVAR); library(GenomicRanges)})",
  sprintf("options(TOLVAR.threads = %d)", as.integer(threads)),
  sprintf("bams <- c(control = %s, treated = %s); fasta <- %s; gtf <- %s; out <- %s",
          deparse(bam[1]), deparse(bam[2]), deparse(fasta), deparse(gtf), deparse(out_dir)),
  "kb <- function(field) {",
  "  s <- readLines('/proc/self/status')",
  "  as.numeric(gsub('[^0-9]', '', grep(paste0('^', field, ':'), s, value = TRUE)))",
  "}",
  "steps <- list()",
  "step <- function(name, expr) {",
  "  cat(sprintf('%-44s', name)); flush(stdout())",
  "  writeLines('5', '/proc/self/clear_refs')",
  "  t <- system.time(value <- expr, gcFirst = FALSE)[['elapsed']]",
  "  steps[[length(steps) + 1]] <<- data.frame(step = name, seconds = t, peak_MB = kb('VmHWM') / 1024,",
  "                                            after_MB = kb('VmRSS') / 1024)",
  "  cat(sprintf('%7.2f s  peak %6.0f MB\\n', t, kb('VmHWM') / 1024)); flush(stdout())",
  "  invisible(value)",
  "}",
  "invisible(gc()); baseline <- kb('VmRSS') / 1024",
  "total <- system.time({",
  "sets <- step('read_bins (2 BAM, bin 50)', read_bins(bams, bin_size = 50))",
  "sites <- step('motif_sites (CG, plain FASTA)', motif_sites(fasta, motif = 'CG', set = sets$control))",
  "s1 <- step('add_coupling', add_coupling(sets$control, sites, weights = exp(-(0:2999) / 1000),",
  "                                        reach = 2, base = 0))",
  "s2 <- sets$treated",
  "prof <- step('window_profile (500 every 250)', window_profile(s1, s2, width = 500, step = 250))",
  "genes <- step('read_regions (GTF)', read_regions(gtf, set = s1))",
  "gene_profile <- step('roi_profile (genes)', roi_profile(s1, s2, regions = genes))",
  "hits <- step('hits (p_test_a < 1e-3) as_granges',",
  "              as_granges(prof[which(prof[, 'p_test_a'] < 1e-3), , drop = FALSE], s1))",
  "ann <- step('annotate_regions (hits, genes)', annotate_regions(hits, genes))",
  "step('export_track (control.bw)', export_track(s1, file.path(out, 'control.bw')))",
  "step('export_track (treated.bw)', export_track(s2, file.path(out, 'treated.bw')))",
  "step('export_track (p_values.bedGraph)',",
  "     export_track(prof, file.path(out, 'p_values.bedGraph'), what = 'p_test_a', set = s1))",
  "})[['elapsed']]",
  # The sets share vectors (read_bins gives every set the same positions and
  # coupling factors): each vector is counted once, by its address.
  # What the session holds at the end, apart from garbage R has not collected
  # yet: R lets its heap grow well past the live data between collections, and
  # the peaks above are mostly that headroom.
  "live_mb <- sum(gc()[, 2])",
  "slots <- c('genome_pos', 'genome_raw', 'genome_norm', 'genome_CF')",
  "vecs <- c(lapply(slots, function(s) slot(s1, s)), lapply(slots, function(s) slot(s2, s)))",
  "addr <- vapply(vecs, data.table::address, '')",
  "sets_mb <- sum(vapply(vecs[!duplicated(addr)], function(v) as.numeric(object.size(v)), 0)) / 2^20",
  "info <- list(steps = do.call(rbind, steps), total = total, baseline = baseline,",
  "             live_mb = live_mb, sets_mb = sets_mb, prof_mb = as.numeric(object.size(prof)) / 2^20,",
  "             sites = nrow(sites), sites_mb = as.numeric(object.size(sites)) / 2^20,",
  "             windows = nrow(prof),",
  "             bins = length(s1@genome_raw), hits = length(hits), genes = nrow(genes),",
  "             annotated = NROW(ann), counted = attr(sets, 'counted'))",
  sprintf("saveRDS(info, %s)", deparse(result))), script)

cat(sprintf("\nquick start on %.0f Mb (scale %s), 2 x %s M reads, %d threads; load average %s\n",
            sum(chr_lengths) / 1e6, scale_tag, format(millions), as.integer(threads),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
if (system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script)) != 0) {
  stop("the quick start failed")
}
info <- readRDS(result)
unlink(list.files(out_dir, full.names = TRUE))
cat(sprintf("load average after: %s\n", paste(readLines("/proc/loadavg", warn = FALSE))))

steps <- info$steps
steps$seconds <- round(steps$seconds, 2)
steps$peak_MB <- round(steps$peak_MB)
steps$after_MB <- round(steps$after_MB)
cat("\n")
print(steps, row.names = FALSE)
peak <- max(steps$peak_MB)
held <- info$sets_mb + info$prof_mb
cat(sprintf(paste0("\n%.0f bins of 50, %.0f windows; %.0f + %.0f reads counted; %.0f CG sites",
                   " (%.0f MB); %d genes; %d windows with p_test_a < 1e-3, %d annotation rows\n"),
            info$bins, info$windows, info$counted[1], info$counted[2], info$sites, info$sites_mb,
            info$genes, info$hits, info$annotated))
cat(sprintf("whole quick start: %.1f s\n", info$total))
cat(sprintf("two sets %.0f MB (shared vectors once) + profile %.0f MB = %.0f MB\n",
            info$sets_mb, info$prof_mb, held))
cat(sprintf("peak %.0f MB (%.0f MB above the %.0f MB of R with the packages loaded)\n",
            peak, peak - info$baseline, info$baseline))
cat(sprintf("peak / (sets + profile) = %.2f (%.2f above the baseline)\n", peak / held,
            (peak - info$baseline) / held))
cat(sprintf(paste0("held by R at the end, after a collection (packages included): %.0f MB, %.2f x (sets + profile):",
                   " the sets, the profile, the sites and the rest\n"),
            info$live_mb, info$live_mb / held))

goal <- function(text, value, limit) {
  cat(sprintf("  %-46s %8.2f (goal <= %.2f) %s\n", text, value, limit,
              if (value <= limit) "met" else "NOT met"))
}
cat("\nGoals\n")
goal(sprintf("whole quick start, s, %d threads", as.integer(threads)), info$total, 60)
goal("peak / (two sets + profile)", peak / held, 1.5)
