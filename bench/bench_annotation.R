# Benchmark of annotate and calibration, each against its plain baseline
# measured in the same run: `make bench-annotation`. Console output of every
# routine goes to /dev/null while it is timed (capture.output is no option:
# a text connection holding one ever longer line of "\r"-separated progress
# lines grows quadratically).
lib <- Sys.getenv("TOLVAR_LIB", "")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(TOLVAR)
  library(IRanges)
})

# The baselines, compiled here: they are no part of the package.
build_dir <- tempfile("tolvar-bench-")
dir.create(build_dir)
invisible(file.copy(file.path("bench", "baselines.c"), build_dir))
old <- setwd(build_dir)
status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", "baselines.so",
                                                   "baselines.c"), stdout = FALSE)
setwd(old)
if (status != 0) stop("could not compile bench/baselines.c")
dyn.load(file.path(build_dir, "baselines.so"))

quietly <- function(expr) {
  sink("/dev/null")
  on.exit(sink())
  expr
}
# Elapsed seconds of the fastest of `reps` runs, and the last value.
timed <- function(expr, reps = 3) {
  expr <- substitute(expr)
  env <- parent.frame()
  best <- Inf
  value <- NULL
  for (i in seq_len(reps)) {
    invisible(gc())
    t <- system.time(value <- quietly(eval(expr, env)))[["elapsed"]]
    best <- min(best, t)
  }
  list(seconds = best, value = value)
}

annotate <- function(features, regions) .Call("annotate", features, regions, PACKAGE = "TOLVAR")

# n features and n regions with whole-number starts spread over n * 1000
# bases and widths of 1 to 2000 bases: about two overlaps per region.
random_tables <- function(n) {
  span <- n * 1000
  fs <- sample.int(span, n, replace = TRUE)
  fe <- fs + sample.int(2000, n, replace = TRUE) - 1L
  rs <- sample.int(span, n, replace = TRUE)
  re <- rs + sample.int(2000, n, replace = TRUE) - 1L
  list(features = cbind(1, fs, fe, seq_len(n)) + 0, regions = cbind(seq_len(n), rs, re) + 0,
       query = IRanges(rs, re), subject = IRanges(fs, fe))
}

rows <- list()
add <- function(case, method, seconds, hits, note = "") {
  rows[[length(rows) + 1]] <<- data.frame(case = case, method = method, seconds = seconds,
                                          hits = hits, note = note)
}

set.seed(2024)
for (n in c(1e5, 1e6)) {
  case <- sprintf("annotate %.0e x %.0e", n, n)
  tb <- random_tables(n)
  reps <- if (n > 1e5) 2 else 3
  ours <- timed(annotate(tb$features, tb$regions), reps)
  add(case, "annotate", ours$seconds, nrow(ours$value))

  printing <- timed(.Call("progress_lines", as.integer(n)), reps)
  add(case, "  progress lines, one Rprintf each", printing$seconds, NA,
      "the console cost of one call per line")
  empty <- timed(annotate(tb$features[0, , drop = FALSE], tb$regions), reps)
  add(case, "  annotate without features", empty$seconds, 0,
      "progress, region sort, no search")

  iranges <- timed(findOverlaps(tb$query, tb$subject), reps)
  add(case, "IRanges::findOverlaps", iranges$seconds, length(iranges$value),
      "closed integer ranges: another predicate")

  # The all-pairs scan on the first k regions against every feature, scaled to
  # all regions; its result must equal annotate's on those regions.
  k <- if (n > 1e5) 200 else 1000
  sub <- tb$regions[seq_len(k), , drop = FALSE]
  pairs <- timed(.Call("allpairs_annotate", tb$features, sub), 1)
  same <- identical(pairs$value, quietly(annotate(tb$features, sub)))
  add(case, sprintf("all-pairs scan (native, %d regions, scaled)", k),
      pairs$seconds * n / k, NA, if (same) "same rows as annotate there" else "RESULTS DIFFER")

  sorted_f <- tb$features[order(tb$features[, 2]), ]
  sorted_r <- tb$regions[order(tb$regions[, 2]), ]
  presorted <- timed(annotate(sorted_f, sorted_r), reps)
  add(case, "annotate, both tables sorted by start", presorted$seconds, nrow(presorted$value))
  rm(tb, sorted_f, sorted_r)
}

# calibration at M = 1e4, N = 1e6: one pass against the per-key rescan.
m <- 1e4L
n <- 1e6L
keys <- sample(-5L:(m + 5L), n, replace = TRUE)
values <- sample(-10000L:10000L, n, replace = TRUE)
run_curve <- function(symbol, package = "") {
  args <- list(symbol, max_key = m, keys = keys, 0L, values = values, entry_count = n,
               means = double(m + 1), key_out = integer(m + 1))
  if (nzchar(package)) args$PACKAGE <- package
  do.call(.C, args)[c("means", "key_out")]
}
one_pass <- timed(run_curve("calibration", "TOLVAR"), 3)
rescan <- timed(run_curve("rescan_calibration"), 1)
case <- "calibration M = 1e4, N = 1e6"
add(case, "calibration (one pass)", one_pass$seconds, NA)
add(case, "per-key rescan (native)", rescan$seconds, NA,
    if (identical(one_pass$value, rescan$value)) "same result" else "RESULTS DIFFER")

res <- do.call(rbind, rows)
cat("\nElapsed seconds, best of the runs; x = time / first line of its block.\n")
for (case in unique(res$case)) {
  block <- res[res$case == case, ]
  cat("\n", case, "\n", sep = "")
  for (i in seq_len(nrow(block))) {
    b <- block[i, ]
    cat(sprintf("  %-50s %9.3f s %9.2fx %9s  %s\n", b$method, b$seconds,
                b$seconds / block$seconds[1], if (is.na(b$hits)) "" else format(b$hits),
                b$note))
  }
}
