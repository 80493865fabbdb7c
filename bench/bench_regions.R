# Benchmark of read_regions() against rtracklayer::import, which users (and
# this package before) read region files with: BED files with one long line
# (rtracklayer's time grows with the square of a line's length) and a GTF of
# many short lines, on the same files in the same run: `make bench-regions`.
# TOLVAR_BENCH_LINE_MB lists the long lines' sizes in MB (default 0.25,1; at
# 10 rtracklayer takes minutes). Every pair is checked to give the same regions.
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(TOLVAR)
  library(rtracklayer)
})

# Elapsed seconds and the peak of R's heap over the call (MB).
timed <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  invisible(gc(reset = TRUE))
  t <- system.time(value <- eval(expr, env))[["elapsed"]]
  peak <- sum(gc()[, 6])
  list(seconds = t, peak = peak, value = value)
}

report <- function(what, ours, theirs) {
  agree <- identical(ours$value, theirs$value)
  cat(sprintf("%-34s read_regions %8.3f s %7.0f MB | rtracklayer %8.3f s %7.0f MB | %7.1fx  %s\n",
              what, ours$seconds, ours$peak, theirs$seconds, theirs$peak,
              theirs$seconds / max(ours$seconds, 1e-3), if (agree) "same" else "DIFFERENT"))
  if (!agree) stop("the regions differ")
}

# What read_regions gave when it read through rtracklayer.
through_rtracklayer <- function(file, format) {
  records <- rtracklayer::import(file, format = format)
  gr <- if (format == "BED") TOLVAR:::bed_regions(records, "genes", 2000, 200)
        else TOLVAR:::annotation_regions(records, "genes", 2000, 200, format, file, "bench")
  data.frame(chr = as.character(seqnames(gr)), start = as.double(start(gr)),
             stop = as.double(end(gr)), name = as.character(gr$name),
             strand = as.character(strand(gr)), stringsAsFactors = FALSE)
}

sizes <- as.numeric(strsplit(Sys.getenv("TOLVAR_BENCH_LINE_MB", "0.25,1"), ",")[[1]])
set.seed(1)
for (mb in sizes) {
  file <- tempfile(fileext = ".bed")
  name <- paste(sample(letters, mb * 1e6, TRUE), collapse = "")
  writeLines(c("chr1\t100\t200\tshort\t0\t+", sprintf("chr1\t300\t400\t%s\t0\t-", name),
               "chr2\t5\t50\tlast\t0\t+"), file)
  ours <- timed(read_regions(file))
  theirs <- timed(through_rtracklayer(file, "BED"))
  report(sprintf("BED, one line of %.2f MB", mb), ours, theirs)
  unlink(file)
}

n_genes <- 20000
file <- tempfile(fileext = ".gtf")
lines <- unlist(lapply(seq_len(n_genes), function(i) {
  start <- i * 5000
  a <- sprintf("gene_id \"G%d\"; gene_name \"N%d\";", i, i)
  t <- sprintf("%s transcript_id \"T%d\";", a, i)
  c(sprintf("chr%d\tbench\tgene\t%d\t%d\t.\t+\t.\t%s", i %% 20 + 1, start, start + 3000, a),
    sprintf("chr%d\tbench\ttranscript\t%d\t%d\t.\t+\t.\t%s", i %% 20 + 1, start, start + 3000, t),
    sprintf("chr%d\tbench\texon\t%d\t%d\t.\t+\t.\t%s exon_number 1;", i %% 20 + 1, start + 100 * 0:7,
            start + 100 * 0:7 + 50, t))
}))
writeLines(lines, file)
ours <- timed(read_regions(file))
theirs <- timed(through_rtracklayer(file, "GTF"))
report(sprintf("GTF, %d lines", length(lines)), ours, theirs)
unlink(file)
