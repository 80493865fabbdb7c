# Reads to bins: read_bins() against what users run instead, on the same
# generated data in one run. Every run is its own process, so that peak
# memory is measured per tool (GNU time's maximum resident set).
#
# Data: a genome of 442 Mb over 24 chromosomes (hg19 / 7), two BAM files of
# TOLVAR_BENCH_READS million single-end reads each (default 20) and a BED file
# of the first one's primary reads, written to TOLVAR_BENCH_DIR (default
# build/bench-reads) and kept there for the next run.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(TOLVAR))

millions <- as.numeric(Sys.getenv("TOLVAR_BENCH_READS", "20"))
dir <- Sys.getenv("TOLVAR_BENCH_DIR", file.path("build", "bench-reads"))
dir.create(dir, recursive = TRUE, showWarnings = FALSE)
dir <- normalizePath(dir)
gen <- file.path(dir, "gen_reads")
if (system2("gcc", c("-O2", "-o", gen, "bench/gen_reads.c", "-lhts", "-lm")) != 0) {
  stop("cannot build the data generator")
}
samtools <- Sys.which("samtools")
bam_coverage <- Sys.which("bamCoverage")
if (!nzchar(samtools)) stop("samtools is needed for the benchmark")
if (!file.exists("/usr/bin/time")) stop("GNU time (/usr/bin/time) is needed for the benchmark")

tag <- format(millions)
bam_a <- file.path(dir, sprintf("a_%sM.bam", tag))
bam_b <- file.path(dir, sprintf("b_%sM.bam", tag))
bed_a <- file.path(dir, sprintf("a_%sM.bed", tag))
make_bam <- function(path, seed, bed = NULL) {
  if (file.exists(paste0(path, ".bai"))) return(invisible())
  cat(sprintf("generating %s ...\n", basename(path)))
  args <- c(path, millions * 1e6, seed, 8, bed)
  if (system2(gen, args, stdout = FALSE) != 0) stop("the data generator failed")
  if (system2(samtools, c("index", "-@", "8", path)) != 0) stop("samtools index failed")
}
make_bam(bam_a, 1, bed_a)
make_bam(bam_b, 2)

# Elapsed seconds and peak resident memory (MB) of one command.
timed <- function(cmd, args, stdout = FALSE) {
  tf <- tempfile()
  out <- system2("/usr/bin/time", c("-f", "'%e %M'", "-o", tf, cmd, args), stdout = stdout,
                 stderr = FALSE)
  v <- as.numeric(strsplit(readLines(tf)[1], " ")[[1]])
  list(time = v[1], peak = v[2] / 1024, out = out)
}

bin_size <- 50
hdr <- suppressWarnings(system2(samtools, c("view", "-H", bam_a), stdout = TRUE))
sq <- regmatches(hdr, regexec("^@SQ\tSN:([^\t]+)\tLN:([0-9]+)", hdr))
sq <- sq[lengths(sq) == 3]
chr_lengths <- stats::setNames(as.numeric(vapply(sq, `[`, "", 3)), vapply(sq, `[`, "", 2))
nbins <- sum(ceiling(chr_lengths / bin_size))
vector_mb <- nbins * 8 / 2^20

# Every option on: extension, duplicates, mapping quality; read_bins always
# drops unmapped, secondary, supplementary and QC-failed records (flag 2820).
opts <- "bin_size = 50, extend = 300, uniq = TRUE, min_mapq = 10"
dt_opts <- c("--binSize", "50", "--extendReads", "300", "--ignoreDuplicates",
             "--minMappingQuality", "10", "--samFlagExclude", "2820")

# A run of read_bins in a fresh R process: the time of the call, the peak
# memory above the process before the call, and the counts written out.
tolvar_run <- function(files, threads, out, options = opts, extra = "") {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(TOLVAR))",
    sprintf("tolvar_threads(%d)", threads),
    "rss <- function(key) { s <- readLines('/proc/self/status'); as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(key, s, value = TRUE))) / 1024 }",
    "invisible(gc()); before <- rss('^VmRSS')",
    sprintf("t <- system.time(sets <- read_bins(%s, %s%s, progress = FALSE))[['elapsed']]",
            paste(deparse(files), collapse = ""), options, extra),
    "peak <- rss('^VmHWM') - before",
    sprintf("con <- file(%s, 'wb'); for (s in sets) writeBin(s@genome_raw, con); close(con)", deparse(out)),
    "cat(t, peak, sum(attr(sets, 'counted')), '\\n')"), script)
  r <- suppressWarnings(system2("Rscript", script, stdout = TRUE))
  v <- as.numeric(strsplit(trimws(r[length(r)]), " +")[[1]])
  list(time = v[1], peak = v[2], counted = v[3], out = out)
}
read_counts <- function(path, n) readBin(path, "double", n)

rows <- list()
add <- function(tool, threads, time, peak, same, note = "") {
  rows[[length(rows) + 1]] <<- data.frame(tool = tool, threads = threads, time_s = round(time, 2),
                                          peak_MB = round(peak), identical = same, note = note,
                                          stringsAsFactors = FALSE)
}

cat(sprintf("%s M reads per BAM file, %.0f bins of %d bases (%.0f MB per count vector)\n",
            tag, nbins, bin_size, vector_mb))
invisible(timed(samtools, c("view", "-c", bam_a)))  # warm the page cache

# samtools view -c over one file, the floor of any BAM reader.
sam <- list()
for (th in c(1, 2, 8)) {
  r <- timed(samtools, c("view", "-c", "-@", th - 1, bam_a), stdout = TRUE)
  sam[[as.character(th)]] <- r
  add("samtools view -c", th, r$time, r$peak, NA, sprintf("%s records", r$out))
}

# TOLVAR on one file, every option on.
tol <- list()
for (th in c(1, 2, 8)) {
  tol[[as.character(th)]] <- tolvar_run(bam_a, th, file.path(dir, sprintf("tolvar_%d.bin", th)))
}
ref <- read_counts(tol[["1"]]$out, nbins)
for (th in c(1, 2, 8)) {
  r <- tol[[as.character(th)]]
  add("TOLVAR read_bins (BAM)", th, r$time, r$peak,
      identical(read_counts(r$out, nbins), ref), sprintf("%.0f reads counted", r$counted))
}

# Two files in one call share the threads and the layout.
two <- tolvar_run(c(bam_a, bam_b), 8, file.path(dir, "tolvar_two.bin"))
two_counts <- readBin(two$out, "double", 2 * nbins)
add("TOLVAR read_bins (2 BAMs)", 8, two$time, two$peak, identical(two_counts[seq_len(nbins)], ref))

# deeptools: -p 1 on chr1 alone, scaled by chr1's share of the records (it
# takes minutes on the whole file); -p 8 on the whole file.
if (nzchar(bam_coverage)) {
  bg1 <- file.path(dir, "dt1.bg")
  r1 <- timed(bam_coverage, c("-b", bam_a, "-o", bg1, "--outFileFormat", "bedgraph",
                              "--normalizeUsing", "None", "-p", "1", "--region", "chr1", dt_opts))
  idx <- suppressWarnings(system2(samtools, c("idxstats", bam_a), stdout = TRUE))
  idx <- read.table(text = idx, sep = "\t")
  share <- (idx$V3[idx$V1 == "chr1"] + idx$V4[idx$V1 == "chr1"]) / sum(idx$V3 + idx$V4)
  bedgraph_bins <- function(path, chrs) {
    bg <- data.table::fread(path, col.names = c("chr", "start", "end", "value"))
    bins <- ceiling(chr_lengths / bin_size)
    off <- c(0, cumsum(bins))
    out <- rep(NA_real_, nbins)
    n <- (bg$end - 1) %/% bin_size - bg$start %/% bin_size + 1
    at <- off[match(bg$chr, names(chr_lengths))] + bg$start %/% bin_size
    out[rep(at, n) + sequence(n)] <- rep(bg$value, n)
    out
  }
  # Bins a bedGraph reports are compared; with --region, bamCoverage leaves
  # out the chromosome's first bin.
  same_bins <- function(bg, bins) {
    v <- bedgraph_bins(bg)[bins]
    shown <- !is.na(v)
    list(same = identical(v[shown], ref[bins][shown]), missing = sum(!shown))
  }
  chr1 <- seq_len(ceiling(chr_lengths[["chr1"]] / bin_size))
  c1 <- same_bins(bg1, chr1)
  add("deeptools bamCoverage", 1, r1$time / share, r1$peak, c1$same,
      sprintf("chr1 only (%.1f s, %.1f%% of records), scaled; %d bin(s) not reported",
              r1$time, 100 * share, c1$missing))
  bg8 <- file.path(dir, "dt8.bg")
  r8 <- timed(bam_coverage, c("-b", bam_a, "-o", bg8, "--outFileFormat", "bedgraph",
                              "--normalizeUsing", "None", "-p", "8", dt_opts))
  c8 <- same_bins(bg8, seq_len(nbins))
  add("deeptools bamCoverage", 8, r8$time, r8$peak, c8$same,
      sprintf("peak of the largest process; %d bin(s) not reported", c8$missing))
  dt1_time <- r1$time / share
  dt8_time <- r8$time
} else {
  dt1_time <- dt8_time <- NA
  cat("bamCoverage is not installed: deeptools skipped\n")
}

# Rsamtools / GenomicAlignments, chromosome by chromosome on one core.
ga_script <- file.path(dir, "ga_pipeline.R")
writeLines(c(
  "suppressPackageStartupMessages({library(GenomicAlignments); library(Rsamtools)})",
  sprintf("bam <- %s; lens <- %s; out <- %s", deparse(bam_a),
          paste(deparse(chr_lengths), collapse = ""),
          deparse(file.path(dir, "ga.bin"))),
  "t <- system.time({",
  "  flag <- scanBamFlag(isUnmappedQuery = FALSE, isSecondaryAlignment = FALSE,",
  "                      isSupplementaryAlignment = FALSE, isNotPassingQualityControls = FALSE)",
  "  counts <- lapply(names(lens), function(chr) {",
  "    p <- ScanBamParam(flag = flag, mapqFilter = 10, which = GRanges(chr, IRanges(1, lens[[chr]])))",
  "    g <- granges(readGAlignments(bam, param = p))",
  "    g <- g[!duplicated(data.frame(s = start(g), r = as.character(strand(g))))]",
  "    g <- suppressWarnings(resize(g, 300, fix = 'start'))",
  "    tiles <- tileGenome(lens[chr], tilewidth = 50, cut.last.tile.in.chrom = TRUE)",
  "    as.double(countOverlaps(tiles, g))",
  "  })",
  "})[['elapsed']]",
  "con <- file(out, 'wb'); writeBin(unlist(counts), con); close(con); cat(t, '\\n')"), ga_script)
ga <- timed("Rscript", ga_script, stdout = TRUE)
ga_time <- as.numeric(ga$out[length(ga$out)])
add("Rsamtools/GenomicAlignments", 1, ga_time, ga$peak,
    identical(read_counts(file.path(dir, "ga.bin"), nbins), ref), "time of the pipeline")

# The BED path: the same reads without mapping qualities.
bed_mb <- file.size(bed_a) / 1e6
bed_opts <- "bin_size = 50, extend = 300, uniq = TRUE"
bed_run <- tolvar_run(bed_a, 1, file.path(dir, "tolvar_bed.bin"), options = bed_opts,
                      extra = sprintf(", chr_lengths = %s", paste(deparse(chr_lengths), collapse = "")))
bam_nomapq <- tolvar_run(bam_a, 8, file.path(dir, "tolvar_nomapq.bin"), options = bed_opts)
# The same call on an empty BED file: what making the result's vectors costs
# (allocation, page faults, R's garbage collections), apart from reading.
empty_bed <- file.path(dir, "empty.bed")
invisible(file.create(empty_bed))
bed_fixed <- tolvar_run(empty_bed, 1, file.path(dir, "tolvar_empty.bin"), options = bed_opts,
                        extra = sprintf(", chr_lengths = %s", paste(deparse(chr_lengths), collapse = "")))
fr_script <- file.path(dir, "fread_pipeline.R")
writeLines(c(
  "suppressPackageStartupMessages({library(data.table); library(GenomicRanges)})",
  sprintf("bed <- %s; lens <- %s; out <- %s", deparse(bed_a),
          paste(deparse(chr_lengths), collapse = ""), deparse(file.path(dir, "fread.bin"))),
  "setDTthreads(1)",
  "t <- system.time({",
  "  d <- fread(bed, header = FALSE, select = c(1, 2, 3, 6), col.names = c('chr', 'start', 'end', 'strand'))",
  "  d <- d[!duplicated(d[, .(chr, start, strand)])]",
  "  g <- GRanges(d$chr, IRanges(d$start + 1, d$end), strand = d$strand, seqinfo = Seqinfo(names(lens), lens))",
  "  g <- suppressWarnings(resize(g, 300, fix = 'start'))",
  "  tiles <- tileGenome(seqinfo(g), tilewidth = 50, cut.last.tile.in.chrom = TRUE)",
  "  counts <- as.double(countOverlaps(tiles, g))",
  "})[['elapsed']]",
  "con <- file(out, 'wb'); writeBin(counts, con); close(con); cat(t, '\\n')"), fr_script)
fr <- timed("Rscript", fr_script, stdout = TRUE)
fr_time <- as.numeric(fr$out[length(fr$out)])
bed_counts <- read_counts(bed_run$out, nbins)
add("TOLVAR read_bins (BED)", 1, bed_run$time, bed_run$peak,
    identical(bed_counts, read_counts(file.path(dir, "fread.bin"), nbins)),
    sprintf("%.0f MB at %.0f MB/s; %.0f MB/s without the %.2f s of making the result",
            bed_mb, bed_mb / bed_run$time, bed_mb / (bed_run$time - bed_fixed$time), bed_fixed$time))
add("fread + countOverlaps (BED)", 1, fr_time, fr$peak, NA, "time of the pipeline")

table <- do.call(rbind, rows)
print(table, row.names = FALSE)
cat(sprintf("\nBED counts identical to the BAM file's with the same options (no min_mapq): %s\n",
            identical(bed_counts, read_counts(bam_nomapq$out, nbins))))

goal <- function(text, value, limit, below = TRUE) {
  ok <- if (below) value <= limit else value >= limit
  cat(sprintf("  %-58s %7.2f (goal %s %.2f) %s\n", text, value, if (below) "<=" else ">=", limit,
              if (isTRUE(ok)) "met" else "NOT met"))
}
cat("\nGoals\n")
goal("1 thread / samtools view -c", tol[["1"]]$time / sam[["1"]]$time, 1.2)
goal("8 threads / samtools view -c -@7", tol[["8"]]$time / sam[["8"]]$time, 0.6)
goal("speed-up from 1 to 2 threads", tol[["1"]]$time / tol[["2"]]$time, 1.7, below = FALSE)
goal("bamCoverage -p 1 / TOLVAR 1 thread", dt1_time / tol[["1"]]$time, 20, below = FALSE)
goal("bamCoverage -p 8 / TOLVAR 8 threads", dt8_time / tol[["8"]]$time, 10, below = FALSE)
# A genome set holds four vectors of one value per bin (raw, normalised,
# positions, coupling factors); read_bins makes no other vector of that size.
goal(sprintf("peak MB, 1 file, 1 thread / (1.5 x 4 result vectors of %.0f MB + 64)", vector_mb),
     tol[["1"]]$peak / (1.5 * 4 * vector_mb + 64), 1)
goal("peak MB, 1 file, 1 thread / (1.5 x the count vector + 64)",
     tol[["1"]]$peak / (1.5 * vector_mb + 64), 1)
goal(sprintf("peak MB, 2 files, 8 threads / (1.5 x 6 result vectors + 64)"),
     two$peak / (1.5 * 6 * vector_mb + 64), 1)
goal("BED MB/s on 1 thread, whole call", bed_mb / bed_run$time, 500, below = FALSE)
goal("BED MB/s on 1 thread, reading alone", bed_mb / (bed_run$time - bed_fixed$time), 500,
     below = FALSE)
