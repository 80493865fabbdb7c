# Benchmark of the track and range functions on a genome of human size in
# 1-kb bins, each against what a user would write by hand with GenomicRanges
# and rtracklayer, on the same data in the same run: `make bench-tracks`.
# Every pair is checked to give the same result.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(TOLVAR)
  library(GenomicRanges)
  library(rtracklayer)
})

# Elapsed seconds of the fastest of `reps` runs, and the last value.
timed <- function(expr, reps = 3) {
  expr <- substitute(expr)
  env <- parent.frame()
  best <- Inf
  value <- NULL
  for (i in seq_len(reps)) {
    invisible(gc())
    t <- system.time(value <- eval(expr, env))[["elapsed"]]
    best <- min(best, t)
  }
  list(seconds = best, value = value)
}

lens <- c(chr1 = 248956422, chr2 = 242193529, chr3 = 198295559, chr4 = 190214555,
          chr5 = 181538259, chr6 = 170805979, chr7 = 159345973, chr8 = 145138636,
          chr9 = 138394717, chr10 = 133797422, chr11 = 135086622, chr12 = 133275309,
          chr13 = 114364328, chr14 = 107043718, chr15 = 101991189, chr16 = 90338345,
          chr17 = 83257441, chr18 = 80373285, chr19 = 58617616, chr20 = 64444167,
          chr21 = 46709983, chr22 = 50818468, chrX = 156040895, chrY = 57227415)
bin_size <- 1000
set.seed(1)
nb <- sum(ceiling(lens / bin_size))
raw <- rpois(nb, 30)
norm <- raw / mean(raw)
norm[sample.int(nb, nb %/% 50)] <- NA
s1 <- genome_set(bin_size, lens, raw, norm)
cat(sprintf("Genome of %d chromosomes, %.0f bins of %d bases; 2%% of the bins NA\n\n",
            length(lens), nb, bin_size))

# By hand: one range per bin, the chromosome lengths, NA bins dropped.
by_hand <- function(values, file) {
  bins <- ceiling(lens / bin_size)
  start <- unlist(lapply(bins, function(b) (seq_len(b) - 1) * bin_size + 1))
  gr <- GRanges(Rle(factor(names(lens), levels = names(lens)), bins),
                IRanges(start, pmin(start + bin_size - 1, rep(lens, bins))),
                seqinfo = Seqinfo(names(lens), lens))
  gr$score <- values
  gr <- gr[!is.na(gr$score)]
  export(gr, file)
  file
}

rows <- list()
same_track <- function(a, b) {
  x <- import(a)
  y <- import(b)
  identical(ranges(x), ranges(y)) && identical(x$score, y$score)
}
for (ext in c(".bw", ".bedGraph")) {
  fa <- tempfile(fileext = ext)
  fb <- tempfile(fileext = ext)
  ours <- timed(export_track(s1, fa))
  hand <- timed(by_hand(s1@genome_norm, fb))
  rows[[length(rows) + 1]] <- data.frame(
    task = sprintf("normalised series -> %s", sub(".", "", ext, fixed = TRUE)),
    TOLVAR = ours$seconds, by_hand = hand$seconds, agree = same_track(fa, fb))
  unlink(c(fa, fb))
}

# A window profile as GRanges, against building it by hand.
prof <- window_profile(s1, width = 10000, step = 10000, values = "raw", progress = FALSE)
ours <- timed(as_granges(prof, s1))
hand <- timed({
  gr <- GRanges(factor(names(lens)[prof[, "chr"]], levels = names(lens)),
                IRanges(prof[, "start"], prof[, "stop"]), seqinfo = Seqinfo(names(lens), lens))
  mcols(gr) <- DataFrame(prof[, -(1:3)])
  gr
})
rows[[length(rows) + 1]] <- data.frame(
  task = sprintf("window profile (%d rows) -> GRanges", nrow(prof)),
  TOLVAR = ours$seconds, by_hand = hand$seconds,
  agree = identical(ranges(ours$value), ranges(hand$value)) &&
    identical(as.matrix(as.data.frame(mcols(ours$value))),
              as.matrix(as.data.frame(mcols(hand$value)))))

out <- do.call(rbind, rows)
out$ratio <- out$TOLVAR / out$by_hand
print(format(out, digits = 3), row.names = FALSE)
cat("\nratio: TOLVAR's time over the hand-written code's (below 1: TOLVAR is faster)\n")
if (!all(out$agree)) stop("results differ")

# ---------------------------------------------------------------------------
# A bin-50 set of chr1 and chr2 (9.8 million bins), written by export_track
# and by rtracklayer's export of the GRanges a user would build, each in a
# process of its own so that its peak memory (VmHWM) is its own. The
# bedGraph files must be identical byte for byte, the bigWig files must read
# back the same through rtracklayer.
cat("\nA bin-50 set of chr1-chr2: export_track against rtracklayer::export\n")
fine_lens <- lens[c("chr1", "chr2")]
nb50 <- sum(ceiling(fine_lens / 50))
set.seed(2)
raw50 <- rpois(nb50, 3)
norm50 <- raw50 / sum(raw50) * 1e6
norm50[sample.int(nb50, nb50 %/% 50)] <- NA
work <- tempfile("bench-tracks")
dir.create(work)
set_file <- file.path(work, "set.rds")
saveRDS(genome_set(50, fine_lens, raw50, norm50), set_file, compress = FALSE)
rm(raw50, norm50)
invisible(gc())

child <- function(body, threads = 1) {
  script <- file.path(work, "child.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages({library(TOLVAR); library(GenomicRanges); library(rtracklayer)})",
    sprintf("tolvar_threads(%d)", threads),
    sprintf("s <- readRDS(%s)", deparse(set_file)),
    "t <- system.time({", body, "})[['elapsed']]",
    "hwm <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
    "cat(t, as.numeric(gsub('[^0-9]', '', hwm)) / 1024, '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  v <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  c(seconds = v[1], peak_mb = v[2])
}
by_hand50 <- function(file) sprintf(paste(
  "bins <- ceiling(s@chr_lengths / 50);",
  "start <- unlist(lapply(bins, function(b) (seq_len(b) - 1) * 50 + 1));",
  "gr <- GRanges(Rle(factor(s@chr_names, levels = s@chr_names), bins),",
  "  IRanges(start, pmin(start + 49, rep(s@chr_lengths, bins))),",
  "  seqinfo = Seqinfo(s@chr_names, s@chr_lengths));",
  "gr$score <- s@genome_norm; gr <- gr[!is.na(gr$score)]; export(gr, %s)"), deparse(file))

rows50 <- list()
for (ext in c(".bw", ".bedGraph", ".bedGraph.gz")) {
  fa <- file.path(work, paste0("ours", ext))
  fb <- file.path(work, paste0("theirs", ext))
  one <- child(sprintf("export_track(s, %s)", deparse(fa)))
  eight <- child(sprintf("export_track(s, %s)", deparse(fa)), threads = 8)
  hand <- child(by_hand50(fb))
  agree <- if (ext == ".bedGraph") {
    identical(tools::md5sum(fa)[[1]], tools::md5sum(fb)[[1]])
  } else if (ext == ".bedGraph.gz") {
    identical(readLines(gzfile(fa)), readLines(gzfile(fb)))
  } else {
    a <- import(fa)
    b <- import(fb)
    identical(granges(a), granges(b)) && identical(a$score, b$score)
  }
  rows50[[length(rows50) + 1]] <- data.frame(
    format = sub(".", "", ext, fixed = TRUE), TOLVAR_1_thread = one[["seconds"]],
    TOLVAR_8_threads = eight[["seconds"]], rtracklayer = hand[["seconds"]],
    speedup = hand[["seconds"]] / eight[["seconds"]], peak_MB_TOLVAR = eight[["peak_mb"]],
    peak_MB_rtracklayer = hand[["peak_mb"]], identical = agree)
  unlink(c(fa, fb))
}
out50 <- do.call(rbind, rows50)
print(format(out50, digits = 3), row.names = FALSE)
cat(paste("\nspeedup: rtracklayer's time over export_track's on 8 threads; peak memory of each",
          "process (the set itself, loaded in both, included)\n"))
unlink(work, recursive = TRUE)
if (!all(out50$identical)) stop("tracks differ")
