# annotate_regions: argument checks, chromosome matching, and the entry point's
# hits.

test_that("annotate_regions refuses wrong tables", {
  r <- data.frame(chr = "chr1", start = 10, stop = 20)
  f <- data.frame(chr = "chr1", start = 12, end = 18, name = "g")
  cases <- list(
    list(quote(annotate_regions(as.matrix(r), f)), "`regions` must be a data frame"),
    list(quote(annotate_regions(r, list())), "`features` must be a data frame"),
    list(quote(annotate_regions(r[, -1], f)), "`regions` must have the column `chr`"),
    list(quote(annotate_regions(r, f[, c("chr", "start")])), "`features` must have a column `stop` \\(or `end`\\)"),
    list(quote(annotate_regions(transform(r, start = "10"), f)), "`regions\\$start` must be numeric"),
    list(quote(annotate_regions(r, transform(f, end = "18"))), "`features\\$end` must be numeric"),
    list(quote(annotate_regions(r, f, same_chr = "yes")), "`same_chr` must be TRUE or FALSE"),
    list(quote(annotate_regions(r, f, progress = NULL)), "`progress` must be TRUE or FALSE")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("annotate_regions reports the entry point's hits with both rows", {
  set.seed(9)
  regions <- data.frame(chr = sample(c("chr1", "chr2"), 30, replace = TRUE),
                        start = sample(1:900, 30))
  regions$stop <- regions$start + sample(0:150, 30)
  features <- data.frame(chr = sample(c("chr1", "chr2", "chr3"), 40, replace = TRUE),
                         start = sample(1:900, 40), name = sprintf("g%02d", 1:40))
  features$end <- features$start + sample(1:200, 40)
  utils::capture.output(direct <- .Call("annotate",
    cbind(0, features$start, features$end, seq_len(40)) + 0,
    cbind(seq_len(30), regions$start, regions$stop) + 0, PACKAGE = "TOLVAR"))

  all <- annotate_regions(regions, features, same_chr = FALSE, progress = FALSE)
  expect_identical(cbind(as.double(all$region), all$start, all$stop, as.double(all$feature)),
                   direct)
  expect_identical(all$feature_name, features$name[all$feature])
  expect_identical(all$feature_chr, features$chr[all$feature])

  by_chr <- annotate_regions(regions, features, progress = FALSE)
  same <- regions$chr[direct[, 1]] == features$chr[direct[, 4]]
  expect_identical(cbind(as.double(by_chr$region), as.double(by_chr$feature)),
                   direct[same, c(1, 4), drop = FALSE])
  expect_identical(names(by_chr), c("region", "feature", "chr", "start", "stop",
                                    "feature_start", "feature_name", "feature_stop"))
  expect_identical(by_chr$chr, features$chr[by_chr$feature])

  none <- annotate_regions(regions[0, ], features, progress = FALSE)
  expect_identical(nrow(none), 0L)
  expect_identical(nrow(annotate_regions(regions, features[0, ], same_chr = FALSE,
                                         progress = FALSE)), 0L)
})
