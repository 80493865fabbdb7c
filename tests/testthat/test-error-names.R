# Every error of an exported function names that function (and the argument):
# the calls that once failed inside another package or under another name,
# then a sweep of hostile values over the arguments of the reading and
# writing functions.

bad_text <- function() {
  x <- "\xff\xfeCG"
  Encoding(x) <- "UTF-8"
  x
}

test_that("the calls that failed inside other code now name the function and the argument", {
  skip_if_not_installed("GenomicRanges")
  files <- demo_files()
  ex <- tolvar_example()
  d <- tempfile("names")
  dir.create(d)
  on.exit(unlink(d, recursive = TRUE), add = TRUE)
  notbam <- file.path(d, "text.bam")
  writeLines(c("not a bam file", "at all"), notbam)
  cases <- list(
    list(quote(motif_sites(files$fasta, motif = bad_text(), set = ex$set1)),
         "motif_sites: `motif` must be written in IUPAC letters"),
    list(quote(export_track(ex$set1, bad_text())), "export_track: `file` holds bytes that are not text"),
    list(quote(read_bins(files$bam[1], 1000, region = bad_text(), progress = FALSE)),
         "read_bins: `region` must be NULL or a character vector"),
    list(quote(window_counts(notbam, progress = FALSE)), "window_counts: [^ ]*text.bam: "),
    list(quote(window_counts(files$bam, extend = -1, progress = FALSE)), "window_counts: `extend` must"))
  for (case in cases) {
    expect_error(eval(case[[1]]), paste0("^", case[[2]]), info = deparse(case[[1]]))
  }
  # Values that overflowed an integer inside GenomicRanges or IRanges are
  # taken for what they mean: every gap merged, promoters to the last base a
  # chromosome can have (and with a set, to its end).
  skip_if_not_installed("metapod")
  x <- example_window_counts()
  res <- data.frame(logFC = rep(c(1, -1), length.out = nrow(x)),
                    PValue = seq(0.001, 1, length.out = nrow(x)))
  all <- differential_regions(x, res, tol = 2147483647)
  expect_identical(all, differential_regions(x, res, tol = 2147483646))
  expect_identical(length(all), length(unique(as.character(GenomicRanges::seqnames(x)))))
  far <- read_regions(files$genes, feature = "promoters", upstream = 2147483647, downstream = 2147483647)
  expect_true(all(far$start == 1 & far$stop == 2147483647))
  cut <- read_regions(files$genes, feature = "promoters", upstream = 2147483647, set = ex$set1)
  expect_identical(cut$stop[cut$strand == "-"],
                   as.double(ex$set1@chr_lengths[match(cut$chr[cut$strand == "-"], ex$set1@chr_names)]))
})

test_that("a sweep of hostile values gets errors that name the function called", {
  files <- demo_files()
  ex <- tolvar_example()
  d <- tempfile("sweep")
  dir.create(d)
  on.exit(unlink(d, recursive = TRUE), add = TRUE)
  # A hostile value can be a sound file name ("x"): what it writes goes here.
  old <- setwd(d)
  on.exit(setwd(old), add = TRUE)
  hostile <- list(NA, NA_character_, -1, 2147483647, 2^31, Inf, NaN, "x", c(1, 2), list(1), NULL,
                  bad_text(), character(0), function() 1, matrix(1:4, 2), 1.5)
  calls <- list(
    read_bins = list(files = files$bam[1], bin_size = 5000, extend = 100, shift = 0, min_mapq = 0,
                     count_at = "overlap", region = "chr1", scale_factor = 1, progress = FALSE),
    window_counts = list(files = files$bam[1], width = 150, spacing = 50, background = 10000,
                         min_count = 0, extend = 100, min_fragment = 0, progress = FALSE),
    read_regions = list(file = files$genes, feature = "promoters", upstream = 2000,
                        downstream = 200, set = ex$set1),
    annotate_regions = list(regions = ex$genes, features = ex$genes, same_chr = TRUE,
                            rule = "closed", progress = FALSE),
    export_track = list(x = ex$set1, file = file.path(d, "t.bw"), what = "raw", format = "bigWig",
                        transform = "none"),
    motif_sites = list(genome = files$fasta, motif = "CG", set = ex$set1))
  for (fn in names(calls)) {
    base <- calls[[fn]]
    for (a in names(base)) {
      for (h in hostile) {
        args <- base
        if (is.null(h)) args[a] <- list(NULL) else args[[a]] <- h
        msg <- tryCatch({
          utils::capture.output(suppressMessages(suppressWarnings(do.call(fn, args))))
          NULL
        }, error = conditionMessage)
        if (!is.null(msg)) {
          expect_true(startsWith(msg, paste0(fn, ": ")),
                      info = sprintf("%s(%s = %s): %s", fn, a, deparse(h)[1], msg))
        }
      }
    }
  }
})
