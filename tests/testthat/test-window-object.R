# The window counts object: background bins, totals and settings that follow
# their libraries through `[`, renaming, cbind (jobs over other libraries)
# and rbind (jobs over other chromosomes). The oracles: one call over every
# file and chromosome against the combined jobs (identical()), and each
# reader of the background on the libraries in their first order.

skip_if_not_installed("SummarizedExperiment")
skip_if_not_installed("GenomicRanges")

obj_len <- c(chrA = 12011, chrB = 5003, chrC = 2333)

obj_dir <- function() {
  d <- tempfile("objects")
  dir.create(d)
  d
}

# Six single-end libraries and three paired-end ones over obj_len.
obj_files <- local({
  files <- NULL
  function() {
    if (is.null(files)) {
      set.seed(61)
      d <- obj_dir()
      se <- vapply(1:6, function(i) {
        write_bam(random_reads(valgrind_few(900, 300), obj_len), obj_len,
                  file.path(d, sprintf("s%d.bam", i)))
      }, "")
      names(se) <- c("a1", "a2", "a3", "b1", "b2", "b3")
      pe <- vapply(1:3, function(i) {
        write_bam(random_pairs(valgrind_few(500, 200), obj_len), obj_len,
                  file.path(d, sprintf("p%d.bam", i)))
      }, "")
      names(pe) <- c("p1", "p2", "p3")
      files <<- list(single = se, paired = pe)
    }
    files
  }
})

objw <- function(files, ...) {
  window_counts(files, width = 150, spacing = 50, background = 1000, progress = FALSE, ...)
}

test_that("the libraries' background bins follow them through [ and renaming, for every reader", {
  f <- obj_files()$single
  x <- objw(f, min_count = 0, extend = 120)
  expect_s4_class(x, "window_counts")
  expect_s4_class(x, "RangedSummarizedExperiment")
  bg <- SummarizedExperiment::assay(S4Vectors::metadata(x)$background, "counts")
  perm <- c(3, 1, 2, 6, 5, 4)
  y <- x[, perm]
  expect_identical(SummarizedExperiment::assay(S4Vectors::metadata(y)$background, "counts"),
                   bg[, perm])
  expect_identical(y$totals, x$totals[perm])
  # Each reader of the background gives the first order's answer, reordered.
  expect_equal(normalize_windows(y)$norm.factors, normalize_windows(x)$norm.factors[perm],
               tolerance = 1e-14)
  expect_identical(filter_windows(y, control = "a1"), filter_windows(x, control = "a1"))
  expect_identical(filter_windows(y, fold = 2), filter_windows(x, fold = 2))
  # Choosing libraries: the global filter by hand over the chosen bins.
  z <- x[, c("b2", "a1", "a3", "b1")]
  n <- rowSums(SummarizedExperiment::assay(z, "counts"))
  m <- stats::median(rowSums(bg[, c("b2", "a1", "a3", "b1")]))
  expect_identical(filter_windows(z, fold = 2), n >= 2 * m * (150 + 120 - 1) / (1000 + 120 - 1))
  ref <- edgeR::calcNormFactors(bg[, c(5, 1, 3, 4)], lib.size = x$totals[c(5, 1, 3, 4)],
                                method = "TMM", doWeighting = FALSE)
  expect_identical(normalize_windows(z)$norm.factors, unname(ref))
  # Renaming keeps the bins' columns named as the libraries.
  colnames(z) <- c("B2", "A1", "A3", "B1")
  expect_identical(colnames(S4Vectors::metadata(z)$background), colnames(z))
  expect_identical(normalize_windows(z)$norm.factors, unname(ref))

  # The model and the regions on reordered libraries: the same tests.
  skip_without_differential()
  if (under_valgrind()) skip("the model's workers under valgrind: test-differential.R's part")
  x <- normalize_windows(x)
  keep <- filter_windows(x, fold = 1.5)
  cond <- factor(substr(colnames(x), 1, 1))
  res <- differential_windows(x[keep, ], stats::model.matrix(~cond))
  res_p <- differential_windows(normalize_windows(y)[keep, ], stats::model.matrix(~cond[perm]))
  expect_equal(res_p[, names(res)], res[, names(res)], tolerance = 1e-8)
  expect_equal(differential_regions(y[keep, ], res_p, tol = 100),
               differential_regions(x[keep, ], res, tol = 100), tolerance = 1e-8)
})

test_that("window counts made by hand find their background bins by library name", {
  sim <- sim_window_matrix(300)
  x <- make_window_counts(sim$counts)
  perm <- c(6, 4, 5, 1, 3, 2)
  expect_equal(normalize_windows(x[, perm])$norm.factors,
               normalize_windows(x)$norm.factors[perm], tolerance = 1e-14)
  expect_identical(filter_windows(x[, 1:4], fold = 1), {
    bg <- SummarizedExperiment::assay(S4Vectors::metadata(x)$background)[, 1:4]
    rowSums(sim$counts[, 1:4]) >= stats::median(rowSums(bg)) * (150 + 199) / (2000 + 199)
  })
  # A background without the libraries' names cannot be matched to them.
  bg <- S4Vectors::metadata(x)$background
  colnames(bg) <- NULL
  S4Vectors::metadata(x)$background <- bg
  expect_error(filter_windows(x[, 1:4]), "filter_windows: the background bins of `x` have 6 columns for 4 libraries")
  S4Vectors::metadata(x)$background <- bg[, 1:4]
  colnames(x)[2] <- "other"
  expect_no_error(filter_windows(x[, 1:4]))
  S4Vectors::metadata(x)$background <- make_window_counts(sim$counts)@metadata$background
  expect_error(normalize_windows(x), "normalize_windows: the background bins .* no column for the library \"other\"")
})

test_that("jobs over other libraries combine by cbind into the one call's object", {
  # R code over window_counts() calls whose native part test-window-counts.R
  # runs under valgrind.
  if (under_valgrind()) skip("combining is R code")
  files <- obj_files()
  cases <- list(
    list(files = files$single, split = list(1:2, 3:5, 6), args = list(extend = 120)),
    list(files = files$single, split = list(4:6, 1:3), args = list(min_mapq = 10, shift = 20)),
    list(files = files$paired, split = list(1, 2:3), args = list(paired = TRUE)),
    list(files = files$single, split = list(1:3, 4:6),
         args = list(strand = "reverse", blacklist = data.frame(chr = "chrA", start = 2000, end = 4000)))
  )
  for (case in cases) {
    info <- paste(names(case$args), collapse = ", ")
    one <- do.call(objw, c(list(case$files[unlist(case$split)], min_count = 0), case$args))
    jobs <- lapply(case$split, function(i) {
      do.call(objw, c(list(case$files[i], min_count = 0), case$args))
    })
    expect_identical(do.call(cbind, jobs), one, info = info)
  }
})

test_that("jobs over other chromosomes combine by rbind into the genome, in any order", {
  if (under_valgrind()) skip("combining is R code")
  files <- obj_files()
  cases <- list(
    list(files = files$single, split = list("chrB", c("chrA", "chrC")),
         args = list(extend = 120, min_count = 3)),
    list(files = files$paired, split = list("chrC", "chrA", "chrB"),
         args = list(paired = TRUE, min_count = 0)),
    list(files = files$single, split = list(c("chrA", "chrB"), "chrC"),
         args = list(min_count = 1, blacklist = data.frame(chr = "chrB", start = 100, end = 900)))
  )
  for (case in cases) {
    info <- paste(names(case$args), collapse = ", ")
    one <- do.call(objw, c(list(case$files), case$args))
    jobs <- lapply(case$split, function(chr) {
      do.call(objw, c(list(case$files, chromosomes = chr), case$args))
    })
    expect_identical(do.call(rbind, jobs), one, info = info)
    expect_identical(do.call(rbind, rev(jobs)), one, info = info)
  }
  # Both at once: chromosome jobs of library groups.
  f <- files$single
  part <- function(i, chr) objw(f[i], chromosomes = chr, min_count = 0)
  expect_identical(cbind(rbind(part(1:3, "chrA"), part(1:3, c("chrB", "chrC"))),
                         rbind(part(4:6, c("chrB", "chrC")), part(4:6, "chrA"))),
                   objw(f, min_count = 0))
})

test_that("cbind and rbind refuse jobs that do not fit together, naming what differs", {
  if (under_valgrind()) skip("combining is R code")
  f <- obj_files()$single
  base <- objw(f[1:3], min_count = 0)
  other <- function(...) objw(f[4:6], ...)
  cases <- list(
    list(other(min_count = 0, extend = 50), "cbind: argument 2 was counted with other fragment lengths"),
    list(other(min_count = 0, min_mapq = 5), "cbind: argument 2 was counted with other reading options"),
    list(window_counts(f[4:6], width = 100, spacing = 50, background = 1000, min_count = 0,
                       progress = FALSE), "cbind: argument 2 was counted with other windows \\(width\\)"),
    list(window_counts(f[4:6], width = 150, spacing = 50, background = 500, min_count = 0,
                       progress = FALSE), "cbind: argument 2 was counted with other background bins"),
    list(other(min_count = 5), "cbind: argument 2 kept only the windows that passed min_count = 5"),
    list(other(min_count = 0)[1:10, ], "cbind: argument 2 holds other windows than argument 1 \\(10 against"),
    list(objw(f[c(4, 1)], min_count = 0), "cbind: the library \"a1\" is in more than one argument"),
    list(objw(f[4:6], min_count = 0, chromosomes = "chrA"),
         "cbind: argument 2 was counted with other reading options")
  )
  for (case in cases) expect_error(cbind(base, case[[1]]), case[[2]])
  expect_error(cbind(base, SummarizedExperiment::SummarizedExperiment(matrix(1L, 1, 1))),
               "cbind: argument 2 is not window counts")

  a <- objw(f, chromosomes = "chrA", min_count = 0)
  cases <- list(
    list(objw(f, chromosomes = c("chrB", "chrA"), min_count = 0),
         "rbind: the chromosome \"chrA\" is counted in more than one argument"),
    list(objw(f[c(2, 1, 3:6)], chromosomes = "chrB", min_count = 0),
         "rbind: argument 2 holds other libraries than argument 1"),
    list(objw(f, chromosomes = "chrB", min_count = 0, uniq = TRUE),
         "rbind: argument 2 was counted with other reading options")
  )
  for (case in cases) expect_error(rbind(a, case[[1]]), case[[2]])
})

test_that("window counts saved in one session combine in another", {
  if (under_valgrind()) skip("combining is R code")
  f <- obj_files()$single
  d <- obj_dir()
  saveRDS(objw(f[1:3], min_count = 0), file.path(d, "job1.rds"))
  saveRDS(objw(f[4:6], min_count = 0), file.path(d, "job2.rds"))
  saveRDS(objw(f, min_count = 0), file.path(d, "one.rds"))
  # A fresh R reads the jobs before SummarizedExperiment is loaded, as a
  # cluster's combining step would.
  script <- file.path(d, "combine.R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(Sys.getenv("TOLVAR_LIB"))),
               "library(TOLVAR)",
               sprintf("jobs <- lapply(c('job1', 'job2'), function(j) readRDS(file.path(%s, paste0(j, '.rds'))))",
                       deparse(d)),
               "suppressMessages(library(SummarizedExperiment))",
               "x <- do.call(cbind, jobs)",
               sprintf("stopifnot(identical(x, readRDS(file.path(%s, 'one.rds'))))", deparse(d)),
               "stopifnot(identical(colnames(metadata(x[, 6:4])$background), c('b3', 'b2', 'b1')))",
               "cat('combined\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
  expect_identical(utils::tail(out, 1), "combined")
})

test_that("the example's libraries keep their own factors when reordered or chosen", {
  x <- example_window_counts()
  expect_s4_class(x, "window_counts")
  nf <- normalize_windows(x)$norm.factors
  expect_equal(normalize_windows(x[, 6:1])$norm.factors, rev(nf), tolerance = 1e-14)
  bg <- SummarizedExperiment::assay(S4Vectors::metadata(x)$background)
  ref <- edgeR::calcNormFactors(bg[, c(3, 5)], lib.size = x$totals[c(3, 5)], method = "TMM",
                                doWeighting = FALSE)
  expect_identical(normalize_windows(x[, c(3, 5)])$norm.factors, unname(ref))
})

test_that("a BAM file rewritten in place after it was read is read anew, its new index too", {
  # Each file's index is summarised once per process and reused while the
  # file and its index stay as they were.
  set.seed(62)
  d <- obj_dir()
  path <- file.path(d, "again.bam")
  for (round in 1:3) {
    reads <- random_reads(valgrind_few(400 * round, 100 * round), obj_len)
    write_bam(reads, obj_len, path)
    x <- window_counts(path, width = 500, spacing = 500, background = 1000, min_count = 0,
                       progress = FALSE)
    ref <- ref_window_counts(list(reads), obj_len, width = 500, spacing = 500, background = 1000,
                             min_count = 0)
    expect_window_counts(x, ref, info = paste("round", round))
  }
})
