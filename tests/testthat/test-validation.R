# Bad input to the profiles ends in an R error that names the entry point and
# the argument, never in a read outside a vector. Vectors are a few hundred
# values long so that an overrun would reach the sanitizers.

with_slot <- function(set, name, value) { methods::slot(set, name, check = FALSE) <- value; set }

test_that("profile refuses genome sets it cannot read safely", {
  lens <- c(2000, 1500)  # 350 bins of 10
  s1 <- make_set(lens); s2 <- make_set(lens)
  short <- runif(349)
  cases <- list(
    list(set1 = with_slot(s1, "bin_size", 0), msg = "`bin_size` of `set1` must be a whole number of at least 1"),
    list(set1 = with_slot(s1, "bin_size", NA_real_), msg = "`bin_size` of `set1`"),
    list(set1 = with_slot(s1, "bin_size", numeric()), msg = "`bin_size` of `set1`"),
    list(set1 = with_slot(s1, "genome_raw", short), msg = "`genome_raw` of `set1` must be a double vector of at least 350 values"),
    list(set1 = with_slot(s1, "genome_norm", short), msg = "`genome_norm` of `set1` must be a double vector of at least 350 values"),
    list(set1 = with_slot(s1, "genome_CF", short), msg = "`genome_CF` of `set1` must be a double vector of at least 350 values"),
    list(set1 = with_slot(s1, "genome_raw", as.integer(s1@genome_raw)), msg = "`genome_raw` of `set1` must be a double vector"),
    list(set2 = with_slot(s2, "genome_raw", short), msg = "`genome_raw` of `set2` must be a double vector of at least 350 values"),
    list(set2 = with_slot(s2, "genome_norm", NULL), msg = "`genome_norm` of `set2` must be a double vector"),
    list(aux = short, msg = "`aux_values` must be NULL or a double vector of at least 350 values"),
    list(aux = rep("1", 350), msg = "`aux_values` must be NULL or a double vector"),
    list(set1 = with_slot(s1, "chr_lengths", as.integer(lens)), msg = "`chr_lengths of set1` must be a double vector"),
    list(set1 = with_slot(s1, "chr_lengths", c(2000, NA)), msg = "`chr_lengths` of `set1` must be finite"),
    list(set1 = with_slot(s1, "chr_lengths", c(2000, -5)), msg = "`chr_lengths` of `set1` must be finite"),
    list(set1 = with_slot(s1, "chr_lengths", c(2000, Inf)), msg = "`chr_lengths` of `set1` must be finite"),
    list(set1 = with_slot(s1, "chr_lengths", c(2000, 3e9)), msg = "`chr_lengths` of `set1` must be finite"),
    list(set1 = with_slot(s1, "chr_names", "chr1"), msg = "`chr_names` of `set1` must be a character vector with a name for each"),
    list(set1 = with_slot(s1, "chr_names", c(1, 2)), msg = "`chr_names` of `set1` must be a character vector"),
    list(set1 = list(a = 1), msg = "cannot get a slot (\"bin_size\")"),
    list(set1 = with_slot(s1, "genome_raw", NULL), msg = "`genome_raw` of `set1` must be a double vector"),
    list(width = 1e10, msg = "`window_width` must be a whole number, not NA"),
    list(width = numeric(), msg = "`window_width` must be a single number"),
    list(width = NULL, msg = "`window_width` must be a single number"))
  for (case in cases) {
    args <- modifyList(list(set1 = s1, set2 = s2, aux = NULL, width = 100), case["msg" != names(case)])
    out <- capture.output(expect_error(
      suppressWarnings(call_profile(args$set1, args$set2, width = args$width, aux = args$aux)),
      case$msg, fixed = TRUE))
    expect_identical(out, character(), info = case$msg)
  }
  # Too many windows for one matrix: refused before anything is allocated.
  big <- with_slot(s1, "chr_lengths", c(2e9, 2e9))
  big <- with_slot(big, "bin_size", 1)
  expect_error(call_profile(big, NULL, width = 1), "more than a matrix can hold")
})

test_that("roiprofile refuses tables and sets it cannot read safely", {
  lens <- c(2000, 1500)
  s1 <- make_set(lens)
  rois <- cbind(c(1, 2), c(1, 11), c(500, 900))
  cases <- list(
    list(rois = as.data.frame(rois), msg = "`rois` must be a double matrix"),
    list(rois = c(1, 1, 500), msg = "`rois` must be a double matrix"),
    list(rois = matrix(1L, 2, 3), msg = "`rois` must be a double matrix"),
    list(rois = rois[, 1:2], msg = "`rois` must have at least 3 columns"),
    list(chr_ids = 1:2, msg = "`chr_ids` must be a double vector"),
    list(chr_ids = NULL, msg = "`chr_ids` must be a double vector"),
    list(chr_offsets = 200, msg = "`chr_offsets` must be an integer vector"),
    list(set1 = with_slot(s1, "bin_size", -1), msg = "`bin_size` of `set1`"),
    list(set1 = with_slot(s1, "genome_pos", as.integer(s1@genome_pos)), msg = "`genome_pos of set1` must be a double vector"),
    list(set1 = with_slot(s1, "genome_pos", s1@genome_pos[1:250]), msg = "row 2 of `rois` lies outside"),
    list(set1 = with_slot(s1, "genome_raw", runif(250)), msg = "row 2 of `rois` lies outside"),
    list(set1 = with_slot(s1, "genome_CF", "a"), msg = "`genome_CF` of `set1` must be a double vector"),
    list(aux = runif(250), msg = "row 2 of `rois` lies outside"),
    list(set2 = with_slot(make_set(lens), "genome_norm", runif(250)), msg = "row 2 of `rois` lies outside"))
  for (case in cases) {
    args <- modifyList(list(set1 = s1, set2 = NULL, aux = NULL, rois = rois, chr_ids = c(1, 2),
                            chr_offsets = 200L), case["msg" != names(case)], keep.null = TRUE)
    out <- capture.output(expect_error(
      call_roiprofile(args$set1, args$set2, args$rois, args$chr_ids, args$chr_offsets,
                      aux = args$aux),
      case$msg, fixed = TRUE))
    expect_identical(out, character(), info = case$msg)
  }
})
