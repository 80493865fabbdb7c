# The filters' row sums against base R's, and filter_windows and
# normalize_windows on counts held on disk against the same counts in memory.

test_that("the native row sums over chosen columns are rowSums of those columns", {
  set.seed(71)
  m <- matrix(sample(c(0L, 1L, 7L, .Machine$integer.max), 600 * 9, replace = TRUE,
                     prob = c(5, 3, 2, 1)), 600)
  for (cols in list(1L, 9L, c(3L, 1L), 1:9, c(9L, 2L, 5L, 4L))) {
    expect_identical(TOLVAR:::row_sums(m, cols), rowSums(m[, cols, drop = FALSE]),
                     info = paste(cols, collapse = " "))
  }
  expect_identical(TOLVAR:::row_sums(m[0, ], 1:3), numeric())
  expect_identical(.Call(TOLVAR:::C_window_row_sums, m, integer()), rep(0, 600))
  expect_error(.Call(TOLVAR:::C_window_row_sums, m, 9L), "window_row_sums: `cols` must hold column numbers from 0 to 8")
  expect_error(.Call(TOLVAR:::C_window_row_sums, m, NA_integer_), "window_row_sums: `cols`")
  expect_error(.Call(TOLVAR:::C_window_row_sums, m + 0, 1L), "window_row_sums: `m` must be an integer matrix")
  expect_error(.Call(TOLVAR:::C_window_row_sums, 1:3, 0L), "window_row_sums: `m` must be a matrix")
})

skip_if_not_installed("SummarizedExperiment")
skip_if_not_installed("GenomicRanges")

filter_len <- c(chrA = 12011, chrB = 5003, chrC = 2333)

# Six single-end libraries with enriched stretches over filter_len (so that
# the filters keep some windows and drop others), and two paired-end ones.
filter_files <- local({
  files <- NULL
  function() {
    if (is.null(files)) {
      set.seed(73)
      d <- tempfile("filter")
      dir.create(d)
      se <- vapply(1:6, function(i) {
        reads <- random_reads(valgrind_few(800, 300), filter_len)
        peaks <- random_reads(valgrind_few(300, 120), c(chrA = 1500, chrB = 800))
        peaks$pos <- peaks$pos + c(chrA = 4000, chrB = 2000)[peaks$chr]
        reads <- rbind(reads, peaks)
        write_bam(reads[order(match(reads$chr, names(filter_len)), reads$pos), ], filter_len,
                  file.path(d, sprintf("s%d.bam", i)))
      }, "")
      names(se) <- c("a1", "a2", "a3", "b1", "in1", "in2")
      pe <- vapply(1:2, function(i) {
        write_bam(random_pairs(valgrind_few(500, 200), filter_len), filter_len,
                  file.path(d, sprintf("p%d.bam", i)))
      }, "")
      names(pe) <- c("p1", "p2")
      files <<- list(single = se, paired = pe, dir = d)
    }
    files
  }
})

test_that("counting with a filter keeps the windows that filtering every window keeps", {
  f <- filter_files()
  fw <- function(files, ...) {
    window_counts(files, width = 150, spacing = 50, background = 1000, progress = FALSE, ...)
  }
  cases <- list(
    list(files = f$single, filter = list(fold = 2), args = list(extend = 100)),
    list(files = f$single, filter = list(method = "global", fold = 1.5, control = c("in1", "in2")),
         args = list(min_count = 4)),
    list(files = f$single, filter = list(method = "control", fold = 1, control = 5:6),
         args = list(shift = 30)),
    list(files = f$paired, filter = list(fold = 1), args = list(paired = TRUE)),
    list(files = f$single, filter = list(fold = 2), args = list(extend = 100),
         BPPARAM = quote(BiocParallel::SerialParam()))
  )
  # Under valgrind the two rules of the native counting once each.
  if (under_valgrind()) cases <- cases[c(1, 3)]
  for (case in cases) {
    info <- paste(c(names(case$filter), names(case$args)), collapse = ", ")
    min_count <- if (is.null(case$args$min_count)) 0 else case$args$min_count
    args <- case$args
    args$min_count <- NULL
    all <- do.call(fw, c(list(case$files, min_count = 0), args))
    keep <- do.call(filter_windows, c(list(all), case$filter)) &
      rowSums(SummarizedExperiment::assay(all)) >= min_count
    expect_true(any(keep) && !all(keep), info = info)
    ref <- all[keep, ]
    bp <- if (!is.null(case$BPPARAM)) eval(case$BPPARAM)
    x <- do.call(fw, c(list(case$files, min_count = min_count, filter = case$filter,
                            BPPARAM = bp), args))
    expect_identical(SummarizedExperiment::assay(x), SummarizedExperiment::assay(ref), info = info)
    expect_identical(SummarizedExperiment::rowRanges(x), SummarizedExperiment::rowRanges(ref),
                     info = info)
    expect_identical(SummarizedExperiment::colData(x), SummarizedExperiment::colData(ref),
                     info = info)
    expect_identical(S4Vectors::metadata(x)$background, S4Vectors::metadata(ref)$background,
                     info = info)
    expect_identical(S4Vectors::metadata(x)$fragment_length,
                     S4Vectors::metadata(ref)$fragment_length, info = info)
    expect_error(cbind(x, x), "cbind: argument 1 kept only the windows that passed a filter")
  }
})

test_that("counts on disk are the counts in memory, read block by block by the filters", {
  skip_if_not_installed("HDF5Array")
  # The HDF5 library is not ours to check; the native counting under it is
  # the one the other tests of this file run.
  if (under_valgrind()) skip("the HDF5 library under valgrind")
  f <- filter_files()
  d <- tempfile("h5")
  dir.create(d)
  fw <- function(...) {
    window_counts(f$single, width = 150, spacing = 50, background = 1000, progress = FALSE,
                  extend = 100, ...)
  }
  mem <- fw(min_count = 0)
  disk <- fw(min_count = 0, assay_file = file.path(d, "all.h5"))
  expect_true(methods::is(SummarizedExperiment::assay(disk), "DelayedMatrix"))
  expect_identical(as.matrix(SummarizedExperiment::assay(disk)), SummarizedExperiment::assay(mem))
  expect_identical(SummarizedExperiment::rowRanges(disk), SummarizedExperiment::rowRanges(mem))
  expect_identical(S4Vectors::metadata(disk)$background, S4Vectors::metadata(mem)$background)
  expect_identical(list.files(d), "all.h5")
  # Blocks of a few rows: the filters' sums cross many block boundaries.
  old <- DelayedArray::setAutoBlockSize(4 * 6 * 97)
  on.exit(DelayedArray::setAutoBlockSize(old), add = TRUE)
  for (flt in list(list(fold = 2), list(method = "control", control = "in1", fold = 1))) {
    expect_identical(do.call(filter_windows, c(list(disk), flt)),
                     do.call(filter_windows, c(list(mem), flt)))
  }
  expect_identical(normalize_windows(disk)$norm.factors, normalize_windows(mem)$norm.factors)
  keep <- filter_windows(mem, fold = 1)
  expect_identical(normalize_windows(disk[keep, ], "windows")$norm.factors,
                   normalize_windows(mem[keep, ], "windows")$norm.factors)
  perm <- c(6, 2, 4, 1, 3, 5)
  expect_identical(normalize_windows(disk[, perm])$norm.factors,
                   normalize_windows(mem[, perm])$norm.factors)
  # Filtered as counted and written to disk.
  flt <- fw(min_count = 0, filter = list(fold = 2), assay_file = file.path(d, "kept.h5"))
  ref <- mem[filter_windows(mem, fold = 2), ]
  expect_identical(as.matrix(SummarizedExperiment::assay(flt)), SummarizedExperiment::assay(ref))
  expect_identical(SummarizedExperiment::rowRanges(flt), SummarizedExperiment::rowRanges(ref))
  # Through a param's tasks, each chromosome written as it arrives.
  tasks <- fw(min_count = 0, filter = list(fold = 2), assay_file = file.path(d, "tasks.h5"),
              BPPARAM = BiocParallel::SerialParam())
  expect_identical(as.matrix(SummarizedExperiment::assay(tasks)), SummarizedExperiment::assay(ref))
  expect_identical(SummarizedExperiment::rowRanges(tasks), SummarizedExperiment::rowRanges(ref))
  expect_identical(S4Vectors::metadata(tasks)$background, S4Vectors::metadata(ref)$background)
  # A later chromosome longer than an earlier one comes back first (the
  # tasks go out longest first): it waits for its turn to be written.
  lens <- c(chrS = 3001, chrL = 9001, chrM = 4001)
  set.seed(74)
  odd <- vapply(1:2, function(i) {
    write_bam(random_reads(300, lens), lens, file.path(d, sprintf("odd%d.bam", i)))
  }, "")
  ow <- function(...) {
    window_counts(odd, width = 100, spacing = 100, background = 500, min_count = 0,
                  progress = FALSE, ...)
  }
  in_mem <- ow()
  on_disk <- ow(assay_file = file.path(d, "odd.h5"), BPPARAM = BiocParallel::SerialParam())
  expect_identical(as.matrix(SummarizedExperiment::assay(on_disk)),
                   SummarizedExperiment::assay(in_mem))
  expect_identical(SummarizedExperiment::rowRanges(on_disk), SummarizedExperiment::rowRanges(in_mem))
  # Jobs on disk combine as jobs in memory do.
  jobs <- lapply(list("chrB", c("chrA", "chrC")), function(chr) {
    fw(min_count = 0, chromosomes = chr, assay_file = file.path(d, paste0(chr[1], ".h5")))
  })
  both <- rbind(jobs[[1]], jobs[[2]])
  expect_identical(as.matrix(SummarizedExperiment::assay(both)), SummarizedExperiment::assay(mem))
  expect_identical(SummarizedExperiment::rowRanges(both), SummarizedExperiment::rowRanges(mem))
  expect_identical(filter_windows(both, fold = 2), filter_windows(mem, fold = 2))
  # A bad value on disk is refused as in memory.
  bad <- disk
  SummarizedExperiment::assay(bad) <- DelayedArray::DelayedArray(-SummarizedExperiment::assay(mem))
  expect_error(filter_windows(bad), "filter_windows: the assay `counts` of `x` must hold counts")
})

test_that("window_counts refuses filters and count files it cannot use", {
  f <- filter_files()
  wc1 <- function(...) window_counts(f$single, progress = FALSE, ...)
  existing <- file.path(f$dir, "there.h5")
  writeLines("x", existing)
  cases <- list(
    list(list(filter = list(fold = -1)), "window_counts: `filter\\$fold` must be a single non-negative number"),
    list(list(filter = list(method = "control")), "window_counts: `filter\\$method` \"control\" needs the control libraries"),
    list(list(filter = list(control = 1:6)), "window_counts: `filter\\$control` names every library"),
    list(list(filter = list(control = "zz")), "window_counts: `filter\\$control` names the library \"zz\""),
    list(list(filter = list(fold = 2, min = 3)), "window_counts: `filter` must be NULL or a named list"),
    list(list(filter = 3), "window_counts: `filter` must be NULL or a named list"),
    list(list(assay_file = existing), "window_counts: `assay_file` \".*there.h5\" exists"),
    list(list(assay_file = file.path(f$dir, "none", "x.h5")), "window_counts: `assay_file` .* its folder does not exist"),
    list(list(assay_file = c("a", "b")), "window_counts: `assay_file` must be NULL or one file name")
  )
  for (case in cases) expect_error(do.call(wc1, case[[1]]), case[[2]])
})
