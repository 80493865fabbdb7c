# Benchmark of motif_sites() (`make bench-motif`): CpG sites of a generated
# genome against Biostrings (readDNAStringSet + vmatchPattern) and against the
# bare read speed of the file, on the same files in the same run. Every
# contender runs in its own R process, so that its peak memory is its own.
#
# TOLVAR_BENCH_MOTIF_SCALE scales the genome (1, the default: hg19 lengths / 7,
# about 442 Mb over 24 chromosomes). The genome is kept in build/bench-motif
# and made again only when the scale changes.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
scale <- as.numeric(Sys.getenv("TOLVAR_BENCH_MOTIF_SCALE", "1"))
if (!is.finite(scale) || scale <= 0) stop("TOLVAR_BENCH_MOTIF_SCALE must be a positive number")

hg19 <- c(249250621, 243199373, 198022430, 191154276, 180915260, 171115067, 159138663,
          146364022, 141213431, 135534747, 135006516, 133851895, 115169878, 107349540,
          102531392, 90354753, 81195210, 78077248, 59128983, 63025520, 48129895, 51304566,
          155270560, 59373566)
chr_lengths <- stats::setNames(round(hg19 / 7 * scale), c(paste0("chr", 1:22), "chrX", "chrY"))

dir <- file.path("build", "bench-motif")
dir.create(dir, recursive = TRUE, showWarnings = FALSE)
fasta <- file.path(dir, "genome.fa")
gz <- file.path(dir, "genome.fa.gz")
stamp <- file.path(dir, "stamp")
wanted_stamp <- sprintf("scale %s v1", format(scale))

# One chromosome as ASCII bytes: bases with a human-like composition whose CG
# steps are mostly mutated away (to TG or CA), CpG islands of 500-2000 bases
# every ~100 kb, N at both ends, a centromere gap and scattered gaps, and
# about half of it soft-masked in runs of 300-6000 bases.
make_chromosome <- function(n) {
  bytes <- as.raw(c(65, 67, 71, 84))
  x <- sample(bytes, n, replace = TRUE, prob = c(0.295, 0.205, 0.205, 0.295))
  cg <- which(x[-n] == bytes[2] & x[-1] == bytes[3])
  drop <- cg[stats::runif(length(cg)) < 0.8]
  to_t <- stats::runif(length(drop)) < 0.5
  x[drop[to_t]] <- bytes[4]
  x[drop[!to_t] + 1] <- bytes[1]
  n_islands <- max(1, n %/% 100000)
  starts <- sample.int(max(1, n - 2000), n_islands)
  widths <- sample(500:2000, n_islands, replace = TRUE)
  idx <- sequence(widths, from = starts)
  x[idx] <- sample(bytes, length(idx), replace = TRUE, prob = c(0.15, 0.35, 0.35, 0.15))
  # Masked runs first, gaps last: N is never lower case.
  n_runs <- max(1, n %/% 6000)
  starts <- sample.int(max(1, n - 6000), n_runs)
  widths <- sample(300:6000, n_runs, replace = TRUE)
  idx <- sequence(widths, from = starts)
  x[idx] <- x[idx] | as.raw(0x20)
  edge <- min(10000, n %/% 20)
  gaps <- list(seq_len(edge), (n - edge + 1):n)
  cen <- n %/% 3
  gaps[[3]] <- cen:min(n, cen + n %/% 50)
  for (k in seq_len(max(1, n %/% 5e6))) {
    at <- sample.int(n, 1)
    gaps[[length(gaps) + 1]] <- at:min(n, at + sample(100:50000, 1))
  }
  x[unlist(gaps)] <- as.raw(78)
  x
}

write_genome <- function() {
  message("generating the genome (", format(sum(chr_lengths) / 1e6, digits = 4), " Mb) in ", dir)
  set.seed(2026)
  con <- file(fasta, "wb")
  for (i in seq_along(chr_lengths)) {
    n <- chr_lengths[[i]]
    x <- make_chromosome(n)
    writeBin(charToRaw(sprintf(">%s generated\n", names(chr_lengths)[i])), con)
    full <- n %/% 60
    if (full) writeBin(as.vector(rbind(matrix(x[seq_len(full * 60)], nrow = 60), as.raw(10))), con)
    if (n > full * 60) writeBin(c(x[(full * 60 + 1):n], as.raw(10)), con)
    rm(x)
    invisible(gc())
  }
  close(con)
  if (system2("gzip", c("-1", "-c", shQuote(fasta)), stdout = gz) != 0) stop("gzip failed")
  writeLines(wanted_stamp, stamp)
}
if (!file.exists(stamp) || !identical(readLines(stamp), wanted_stamp) || !file.exists(gz)) {
  write_genome()
}

# Runs `code` (R source, which sets `result`) in a fresh R process after the
# `setup` code; returns the elapsed seconds of `code` alone, the process's
# peak resident memory and the result.
run_child <- function(setup, code) {
  out <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    setup,
    "invisible(gc())",
    "t0 <- proc.time()[['elapsed']]",
    code,
    "seconds <- proc.time()[['elapsed']] - t0",
    "status <- readLines('/proc/self/status')",
    "hwm <- as.numeric(gsub('[^0-9]', '', grep('^VmHWM', status, value = TRUE))) / 1024",
    sprintf("saveRDS(list(seconds = seconds, peak_mb = hwm, result = result), %s)", deparse(out))),
    script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script))
  if (status != 0) stop("a benchmark process failed")
  readRDS(out)
}

# Peak memory of a process that only loaded the packages, for reference.
baseline_tolvar <- run_child("library(TOLVAR)", "result <- NULL")$peak_mb
baseline_biostrings <- run_child("suppressPackageStartupMessages(library(Biostrings))",
                                 "result <- NULL")$peak_mb

contenders <- list(
  list(name = "motif_sites(plain FASTA)",
       setup = "library(TOLVAR)",
       code = sprintf("result <- motif_sites(%s)", deparse(fasta))),
  list(name = "motif_sites(gzip FASTA)",
       setup = "library(TOLVAR)",
       code = sprintf("result <- motif_sites(%s)", deparse(gz))),
  list(name = "Biostrings readDNAStringSet + vmatchPattern (plain)",
       setup = "suppressPackageStartupMessages(library(Biostrings))",
       code = c(sprintf("d <- readDNAStringSet(%s)", deparse(fasta)),
                "m <- vmatchPattern('CG', d)",
                "result <- data.frame(chr = rep(sub(' .*', '', names(d)), lengths(m)),",
                "                     pos = unlist(start(m), use.names = FALSE))")),
  list(name = "readBin of the whole file (plain)",
       setup = "",
       code = sprintf("result <- length(readBin(%s, 'raw', file.size(%s)))", deparse(fasta), deparse(fasta)))
)

# Warm the page cache and time the shell's read of the file.
invisible(system2("cat", shQuote(fasta), stdout = FALSE))
cat_seconds <- system.time(system2("cat", shQuote(fasta), stdout = FALSE))[["elapsed"]]
zcat_seconds <- system.time(system2("zcat", shQuote(gz), stdout = FALSE))[["elapsed"]]

reps <- as.integer(Sys.getenv("TOLVAR_BENCH_REPS", "3"))
rows <- list()
results <- list()
for (ct in contenders) {
  best <- NULL
  for (r in seq_len(if (grepl("Biostrings", ct$name)) max(1, reps - 1) else reps)) {
    run <- run_child(ct$setup, ct$code)
    if (is.null(best) || run$seconds < best$seconds) best <- run
  }
  results[[ct$name]] <- best$result
  rows[[length(rows) + 1]] <- data.frame(method = ct$name, seconds = best$seconds,
                                         peak_mb = round(best$peak_mb),
                                         stringsAsFactors = FALSE)
}
rows[[length(rows) + 1]] <- data.frame(method = "cat file > /dev/null (plain)", seconds = cat_seconds,
                                       peak_mb = NA)
rows[[length(rows) + 1]] <- data.frame(method = "zcat file > /dev/null (gzip)", seconds = zcat_seconds,
                                       peak_mb = NA)
table <- do.call(rbind, rows)

ours <- results[["motif_sites(plain FASTA)"]]
theirs <- results[["Biostrings readDNAStringSet + vmatchPattern (plain)"]]
same_plain <- identical(ours$chr, theirs$chr) && identical(ours$pos, theirs$pos)
same_gz <- identical(results[["motif_sites(gzip FASTA)"]], ours)

cat(sprintf("\nGenome: %s, %.1f Mb over %d chromosomes (%.0f MB plain, %.0f MB gzip); %d CG sites\n",
            fasta, sum(chr_lengths) / 1e6, length(chr_lengths), file.size(fasta) / 1e6,
            file.size(gz) / 1e6, nrow(ours)))
cat(sprintf("Peak memory of an R process that only loaded TOLVAR: %.0f MB; Biostrings: %.0f MB\n\n",
            baseline_tolvar, baseline_biostrings))
table$seconds <- round(table$seconds, 3)
print(table, row.names = FALSE)
t <- stats::setNames(table$seconds, table$method)
cat(sprintf("\nmotif_sites speed-up over Biostrings: %.1fx (goal >= 3x)\n",
            t[["Biostrings readDNAStringSet + vmatchPattern (plain)"]] / t[["motif_sites(plain FASTA)"]]))
cat(sprintf("motif_sites time / readBin time: %.2f; / cat time: %.2f; gzip: / zcat time: %.2f\n",
            t[["motif_sites(plain FASTA)"]] / t[["readBin of the whole file (plain)"]],
            t[["motif_sites(plain FASTA)"]] / t[["cat file > /dev/null (plain)"]],
            t[["motif_sites(gzip FASTA)"]] / t[["zcat file > /dev/null (gzip)"]]))
cat(sprintf("Positions identical to Biostrings: %s; gzip identical to plain: %s\n",
            same_plain, same_gz))
if (!same_plain || !same_gz) quit(status = 1)
