# Window counts of replicated libraries built in code: negative binomial counts
# in windows laid every `spacing` bases from base 1, with enriched stretches
# that change between the conditions, and the background bins counted from the
# same reads by a plain-R overlap counter.

# Counts of n windows for libraries of the given depths and conditions; a
# tenth of the windows lie in stretches 4 times up or down in condition "b".
sim_window_matrix <- function(n, depth = c(1, 1.2, 0.9, 1.1, 0.8, 1), cond = rep(c("a", "b"), each = 3),
                              level = 3, zeros = TRUE) {
  mu <- exp(stats::rnorm(n, level, 1))
  stretch <- rep(seq_len(ceiling(n / 10)), each = 10, length.out = n)
  change <- sample(c(1, 1, 1, 1, 1, 1, 1, 1, 4, 0.25), max(stretch), replace = TRUE)[stretch]
  disp <- 0.02 + 0.4 / sqrt(mu)
  counts <- vapply(seq_along(depth), function(j) {
    m <- mu * depth[j] * (if (cond[j] == "b") change else 1)
    as.integer(stats::rnbinom(n, mu = m, size = 1 / disp))
  }, integer(n))
  if (zeros) {
    # Windows empty in one condition, or in one library, take edgeR's paths
    # for fits with empty libraries.
    k <- sample(n, max(2, n %/% 50))
    counts[k[c(TRUE, FALSE)], cond == "a"] <- 0L
    counts[k[c(FALSE, TRUE)], 1] <- 0L
  }
  colnames(counts) <- paste0(cond, stats::ave(seq_along(cond), cond, FUN = seq_along))
  list(counts = counts, change = change)
}

# A RangedSummarizedExperiment of the contract around a count matrix.
make_window_counts <- function(counts, totals = NULL, width = 150, spacing = 50,
                               fragment_length = 200, background = NULL,
                               background_width = 2000, chr_length = NULL) {
  n <- nrow(counts)
  starts <- (seq_len(n) - 1) * spacing + 1
  if (is.null(chr_length)) chr_length <- max(starts) + width - 1
  si <- GenomeInfoDb::Seqinfo("chr1", chr_length)
  gr <- GenomicRanges::GRanges("chr1", IRanges::IRanges(starts, width = width), seqinfo = si)
  if (is.null(totals)) totals <- round(colSums(counts) * 1.5)
  libs <- colnames(counts)
  if (is.null(libs)) libs <- paste0("lib", seq_len(ncol(counts)))
  colnames(counts) <- libs
  cd <- S4Vectors::DataFrame(file = paste0(libs, ".bam"), totals = totals,
                             norm.factors = rep(1, ncol(counts)), row.names = libs)
  if (is.null(background)) {
    nb <- max(10, ceiling(chr_length / background_width))
    background <- matrix(stats::rpois(nb * ncol(counts), 30), nb, dimnames = list(NULL, libs))
    storage.mode(background) <- "integer"
  }
  bstart <- (seq_len(nrow(background)) - 1) * background_width + 1
  bg <- SummarizedExperiment::SummarizedExperiment(
    list(counts = background), colData = cd,
    rowRanges = GenomicRanges::GRanges("chr1", IRanges::IRanges(bstart, width = background_width)))
  SummarizedExperiment::SummarizedExperiment(
    list(counts = counts), rowRanges = gr, colData = cd,
    metadata = list(width = width, spacing = spacing, fragment_length = fragment_length,
                    background = bg, background_width = background_width))
}

# edgeR's pipeline called by hand, as users would: the dispersions, the fit
# and the test.
edger_by_hand <- function(x, design, coef = ncol(design), contrast = NULL, robust = TRUE) {
  cd <- SummarizedExperiment::colData(x)
  y <- edgeR::DGEList(SummarizedExperiment::assay(x, "counts"), lib.size = cd$totals,
                      norm.factors = cd$norm.factors)
  y <- edgeR::estimateDisp(y, design)
  fit <- edgeR::glmQLFit(y, design, robust = robust)
  list(y = y, fit = fit, test = edgeR::glmQLFTest(fit, coef = coef, contrast = contrast))
}

# A differential_windows() result against edgeR called by hand: the table,
# the FDR of topTags(), the fit and the dispersions, all identical().
expect_by_hand <- function(got, x, design, coef = ncol(design), contrast = NULL, robust = TRUE,
                           label = "") {
  ref <- edger_by_hand(x, design, coef = coef, contrast = contrast, robust = robust)
  tab <- got
  attributes(tab) <- attributes(got)[c("names", "row.names", "class")]
  tab$FDR <- NULL
  expect_identical(tab, ref$test$table, label = paste("table,", label))
  expect_identical(got$FDR, edgeR::topTags(ref$test, n = Inf, sort.by = "none")$table$FDR,
                   label = paste("FDR,", label))
  expect_identical(attr(got, "fit"), ref$fit, label = paste("fit,", label))
  expect_identical(attr(got, "y"), ref$y, label = paste("dispersions,", label))
  expect_identical(attr(got, "comparison"), ref$test$comparison, label = paste("comparison,", label))
}

skip_without_differential <- function() {
  for (p in c("edgeR", "limma", "statmod", "metapod", "SummarizedExperiment", "GenomicRanges")) {
    skip_if_not_installed(p)
  }
}
