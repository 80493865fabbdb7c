skip_without_differential()

test_that("differential_windows gives edgeR's quasi-likelihood fit and test to the bit", {
  set.seed(11)
  sim <- sim_window_matrix(1000)
  # Two windows without a read: no residual degrees of freedom.
  sim$counts[c(17, 500), ] <- 0L
  x <- make_window_counts(sim$counts)
  SummarizedExperiment::colData(x)$norm.factors <- c(1.1, 0.9, 1.05, 0.95, 1.02, 1 / (1.1 * 0.9 * 1.05 * 0.95 * 1.02))
  # Windows with names, one of them twice (the table's row names are made
  # unique).
  named <- x
  rownames(named) <- paste0("w", c(1, seq_len(nrow(x) - 1)))
  cond <- factor(rep(c("a", "b"), each = 3))
  batch <- factor(c(1, 2, 1, 2, 1, 2))
  three <- factor(c("a", "a", "b", "b", "c", "c"))
  dose <- c(0, 0.5, 1, 2, 4, 8)
  d2 <- model.matrix(~cond)
  d3 <- model.matrix(~three)
  # A single library on one side of the comparison: residual degrees of
  # freedom remain, and edgeR tests it.
  single <- model.matrix(~factor(c("a", "a", "a", "a", "a", "b")))
  # Poisson counts over libraries of very different depths: the test's
  # Poisson bound holds for some libraries of a window and not for others.
  dep <- c(0.2, 0.5, 1, 2, 4, 8)
  mu <- exp(stats::rnorm(2000, 2.5, 1.2))
  poisson <- vapply(dep, function(d) as.integer(stats::rpois(2000, mu * d)), integer(2000))
  colnames(poisson) <- colnames(sim$counts)
  xp <- make_window_counts(poisson)
  small <- sim_window_matrix(40)$counts
  # Windows with fewer than 5 reads, left out of the trend.
  small[1:3, ] <- c(0L, 1L)
  xs <- make_window_counts(small)
  cases <- list(
    list(design = d2, label = "two groups"),
    list(design = d2, robust = FALSE, label = "two groups, not robust"),
    list(design = model.matrix(~batch + cond), label = "batch and condition (Levenberg's fit)"),
    list(design = d3, contrast = c(0, 1, -1), label = "a contrast"),
    list(design = d3, coef = "threeb", label = "a coefficient by name"),
    list(design = d3, coef = 2:3, label = "two coefficients, an F test"),
    list(design = d3, contrast = cbind(c(0, 1, 0), c(0, 1, -1)), label = "two contrasts, an F test"),
    list(design = d3, contrast = cbind(c(0, 1, 0), c(0, 2, 0)), label = "two contrasts of rank one"),
    list(design = d2, x = named, label = "named windows"),
    list(design = model.matrix(~dose), label = "a continuous covariate"),
    list(design = single, label = "one library against five"),
    list(design = d2, x = xs, label = "40 windows, some below 5 reads"),
    list(design = d2, x = xp, label = "the Poisson bound in some libraries"))
  old <- tolvar_threads(1)
  on.exit(tolvar_threads(old), add = TRUE)
  for (case in cases) {
    coef <- case$coef %||% ncol(case$design)
    robust <- case$robust %||% TRUE
    xc <- case$x %||% x
    got <- if (is.null(case$contrast)) {
      differential_windows(xc, case$design, coef = coef, robust = robust)
    } else {
      differential_windows(xc, case$design, contrast = case$contrast, robust = robust)
    }
    expect_identical(attr(got, "path"), "parallel")
    expect_by_hand(got, xc, case$design, coef = coef, contrast = case$contrast, robust = robust,
                   label = case$label)
    # edgeR's own calls, as with releases the tests have not compared.
    cd <- SummarizedExperiment::colData(xc)
    test <- list(coef = coef, contrast = case$contrast)
    ref <- TOLVAR:::result_table(TOLVAR:::windows_model(
      SummarizedExperiment::assay(xc, "counts", withDimnames = FALSE), dimnames(xc), cd$totals,
      cd$norm.factors, case$design, test, robust, NULL, "differential_windows",
      function(...) NULL, "reference"))
    expect_identical(attr(ref, "path"), "reference")
    attr(ref, "path") <- "parallel"
    expect_identical(got, ref, label = paste("the reference path,", case$label))
  }
  # Several coefficients: one log-fold change column each, named as edgeR does.
  expect_identical(names(got2 <- differential_windows(x, d3, coef = 2:3)),
                   c("logFC.threeb", "logFC.threec", "logCPM", "F", "PValue", "FDR"))
  # The kept model serves edgeR's plots and further tests.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_no_error(edgeR::plotQLDisp(attr(got2, "fit")))
  expect_no_error(edgeR::plotBCV(attr(got2, "y")))
  expect_identical(edgeR::glmQLFTest(attr(got2, "fit"), coef = 2)$table$PValue,
                   differential_windows(x, d3, coef = 2)$PValue)
})

test_that("differential_windows reports its steps as messages a handler can catch", {
  set.seed(17)
  x <- make_window_counts(sim_window_matrix(200)$counts)
  d <- model.matrix(~factor(rep(c("a", "b"), each = 3)))
  old <- tolvar_threads(1)
  on.exit(tolvar_threads(old), add = TRUE)
  seen <- character()
  res <- withCallingHandlers(differential_windows(x, d, progress = TRUE),
                             tolvar_progress = function(m) {
                               seen <<- c(seen, conditionMessage(m))
                               invokeRestart("muffleMessage")
                             })
  expect_gte(length(seen), 1)
  expect_true(all(startsWith(seen, "differential_windows: ")))
  expect_message(differential_windows(x, d, progress = FALSE), NA)
})

test_that("the squeezing and the trend of the parallel path are limma's and edgeR's to the bit", {
  set.seed(14)
  n <- 3000
  s2 <- stats::setNames(stats::rchisq(n, 4) / 4, seq_len(n))
  df <- sample(c(0L, 2L, 4L), n, replace = TRUE, prob = c(0.03, 0.1, 0.87))
  ties <- round(stats::rnorm(n), 1) + 0.05
  zero <- ties
  zero[c(5, 9)] <- 0
  beyond <- ties
  beyond[df == 0] <- rep_len(c(-9, 9), sum(df == 0))
  # Variances with a finite prior and a few outliers: the robust fit's
  # search for the prior degrees of freedom, and ranks among ties.
  wide <- round(stats::rchisq(n, 4) / 4 / (stats::rchisq(n, 8) / 8), 2) + 0.005
  wide[1:20] <- wide[1:20] * 50
  tiny <- s2
  tiny[1:3] <- 1e-20
  cases <- list(
    # Windows without residual degrees of freedom among runs of equal
    # abundances, some of them beyond the range of the others.
    list(var = s2, df = df, covariate = ties),
    list(var = s2, df = df, covariate = beyond),
    list(var = s2, df = df, covariate = zero),
    list(var = s2, df = pmax(df, 2L), covariate = ties),
    list(var = unname(s2), df = 4L, covariate = ties),
    list(var = s2[1:2], df = df[1:2], covariate = ties[1:2]),
    list(var = wide, df = df, covariate = ties),
    list(var = tiny, df = pmax(df, 2L), covariate = ties, warns = "very small variances"))
  for (k in seq_along(cases)) {
    a <- cases[[k]]
    squeeze <- function(f) {
      if (is.null(a$warns)) return(f())
      expect_warning(out <- f(), a$warns)
      out
    }
    ref <- squeeze(function() limma::squeezeVar(a$var, df = a$df, covariate = a$covariate,
                                                robust = TRUE, winsor.tail.p = c(0.05, 0.1)))
    for (threads in c(1L, 3L)) {
      got <- squeeze(function() TOLVAR:::squeeze_robust(a$var, a$df, a$covariate, c(0.05, 0.1),
                                                        threads = threads))
      expect_identical(got, ref, label = sprintf("squeezing case %d on %d threads", k, threads))
    }
  }
  for (v in list(wide, s2[1:50], c(2, 1), c(0, -0, 1, 0), c(Inf, 1, Inf, -Inf), c(3, NA, 3), rep(5, 4))) {
    expect_identical(TOLVAR:::average_rank(v), rank(v), label = paste("ranks of", toString(head(v))))
  }
  y <- -10 + sin(ties) + stats::rnorm(n)
  trends <- list(list(y = cbind(y, y^2), x = ties, span = 0.3), list(y = cbind(y[1:30]), x = ties[1:30], span = 1),
                 list(y = cbind(y[1:5]), x = ties[1:5], span = 0.25))
  # The trend's columns as values, or as fits that travel and are evaluated
  # by pieces of windows.
  for (k in seq_along(trends)) {
    a <- trends[[k]]
    ref <- edgeR::locfitByCol(a$y, a$x, span = a$span, degree = 0)
    for (fits in c(FALSE, TRUE)) {
      columns <- lapply(seq_len(ncol(a$y)), function(j) a$y[, j])
      trend <- TOLVAR:::trend_task(list(columns = columns, x = a$x), a$span, fits = fits)
      pieces <- split(seq_along(a$x), cut(seq_along(a$x), min(3, length(a$x))))
      got <- do.call(rbind, lapply(pieces, function(i) {
        TOLVAR:::trend_values(TOLVAR:::trend_rows(unserialize(serialize(trend, NULL)), i), a$x[i])
      }))
      expect_identical(got, unname(ref), label = sprintf("trend case %d, fits %s", k, fits))
    }
  }
  expect_true(inherits(TOLVAR:::trend_task(list(columns = list(y), x = ties), 0.3,
                                            fits = TRUE)[[1]], "locfit"))
  # The trend of the squeezing: limma's loessFit.
  z <- log(s2)
  z[7] <- NA
  expect_identical(TOLVAR:::loess_fit(z, ties, span = 0.4, threads = 3L),
                   limma::loessFit(z, ties, span = 0.4))
})

test_that("the test's Poisson bound counts a library only where its product is a number", {
  # Rows: a library not a number beside ones below the bound; none a number;
  # an infinite variance factor times a zero variance; all of them so;
  # a variance not a number; every product a number; variances of zero.
  mu <- rbind(c(1, NaN, 3), c(NaN, NaN, NaN), c(Inf, 1, 1), c(Inf, Inf, Inf), c(0.5, 0.5, 0.5),
              c(1, 2, 3), c(20, 0, 5), c(0, 0, 0))
  fit <- list(fitted.values = mu, dispersion = c(0.1, 0.1, 0.1, 0.1, 0.1, 0.9, 0.2, 0.3),
              var.post = c(0.5, 0.5, 0, 0, NaN, 0.4, 1.5, 0))
  # By hand: some library whose (1 + mu * phi) * s2 is a number below 1.
  products <- (mu * fit$dispersion + 1) * fit$var.post
  by_hand <- apply(products, 1, function(p) any(!is.na(p) & p < 1))
  expect_identical(by_hand, c(TRUE, FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, TRUE))
  expect_identical(TOLVAR:::below_poisson_bound(fit), by_hand)
  scale <- TOLVAR:::poisson_scales(mu, fit$dispersion)
  expect_identical(TOLVAR:::below_poisson_bound(fit, scale), by_hand)
  # A negative variance reverses the order of the products: every library
  # is compared then.
  fit$var.post[7] <- -1
  expect_identical(TOLVAR:::below_poisson_bound(fit, scale), replace(by_hand, 7, TRUE))
  # No library: no bound.
  none <- list(fitted.values = matrix(0, 2, 0), dispersion = 0.1, var.post = c(0, 1))
  expect_identical(TOLVAR:::below_poisson_bound(none, TOLVAR:::poisson_scales(none$fitted.values, 0.1)),
                   c(FALSE, FALSE))
})

test_that("the parallel path runs only with the releases the tests compare", {
  compared <- TOLVAR:::parallel_releases
  expect_identical(TOLVAR:::model_path(compared), "parallel")
  for (p in names(compared)) {
    other <- compared
    other[[p]] <- "99.0.0"
    expect_identical(TOLVAR:::model_path(other), "reference", label = p)
  }
  # The releases installed here are the compared ones: the tests above ran
  # the parallel path.
  expect_identical(TOLVAR:::model_path(), "parallel")
})

test_that("differential_windows refuses bad input before any work", {
  set.seed(13)
  x <- make_window_counts(sim_window_matrix(200)$counts)
  cond <- factor(rep(c("a", "b"), each = 3))
  d <- model.matrix(~cond)
  named <- d
  rownames(named) <- rev(colnames(x))
  empty <- x
  SummarizedExperiment::assay(empty, "counts")[] <- 0L
  sparse <- x
  SummarizedExperiment::assay(sparse, "counts")[] <- 0L
  SummarizedExperiment::assay(sparse, "counts")[1:4, 1] <- 4L
  doubles <- x
  SummarizedExperiment::assay(doubles, "counts") <- SummarizedExperiment::assay(x, "counts") + 0.5
  cases <- list(
    list(quote(differential_windows(x, d[1:5, ])), "`design` has 5 rows, but `x` has 6 libraries"),
    list(quote(differential_windows(x, named)), "the rows of `design` are named"),
    list(quote(differential_windows(x, d[, 1, drop = FALSE])), "`design` must have at least two columns"),
    list(quote(differential_windows(x, cbind(d, d[, 2]))), "`design` is not of full rank"),
    list(quote(differential_windows(x, model.matrix(~factor(1:6)))),
         "`design` has 6 columns for 6 libraries: the dispersions need residual degrees of freedom"),
    list(quote(differential_windows(x, d, coef = 3)), "`coef` must be columns of `design`, numbers from 1 to 2"),
    list(quote(differential_windows(x, d, coef = c(2, NA))), "`coef` must be columns of `design`"),
    list(quote(differential_windows(x, d, coef = "condc")), "`coef` must name columns of `design`"),
    list(quote(differential_windows(x, d, coef = 1:2)), "`coef` takes every column of `design`"),
    list(quote(differential_windows(x, d, coef = 2, contrast = c(0, 1))), "give `coef` or `contrast`, not both"),
    list(quote(differential_windows(x, d, contrast = c(1, 0, 1))), "`contrast` must hold one number per column"),
    list(quote(differential_windows(x, d, contrast = cbind(c(0, 1, 0), c(1, 0, 0)))), "`contrast` must hold one number per column"),
    list(quote(differential_windows(x, d, contrast = c(0, NA))), "`contrast` must hold one number per column"),
    list(quote(differential_windows(x, d, contrast = "condb")), "`contrast` must hold one number per column"),
    list(quote(differential_windows(x, d, contrast = c(0, 0))), "`contrast` is all zero"),
    list(quote(differential_windows(empty, d)), "`x` has no read in any window"),
    list(quote(differential_windows(sparse, d)), "no window of `x` has 5 reads or more"),
    list(quote(differential_windows(doubles, d)), "the assay `counts` of `x` must hold whole numbers of reads (window 1, library 1 holds"),
    list(quote(differential_windows(SummarizedExperiment::assay(x), d)), "`x` must be a RangedSummarizedExperiment of window counts"),
    list(quote(differential_windows(x, d, robust = NA)), "`robust` must be TRUE or FALSE"),
    list(quote(differential_windows(x, d, progress = "yes")), "`progress` must be TRUE or FALSE"),
    list(quote(differential_windows(x, d, BPPARAM = 2)), "`BPPARAM` must be NULL or a BiocParallel param"))
  for (case in cases) {
    expect_error(eval(case[[1]]), paste0("differential_windows: ", case[[2]]), fixed = TRUE,
                 label = deparse(case[[1]]))
  }
})

test_that("a double counts assay of whole numbers is taken as the integer counts", {
  set.seed(17)
  x <- make_window_counts(sim_window_matrix(300)$counts)
  d <- model.matrix(~factor(rep(c("a", "b"), each = 3)))
  doubles <- x
  SummarizedExperiment::assay(doubles, "counts") <- SummarizedExperiment::assay(x, "counts") * 1
  expect_true(is.double(SummarizedExperiment::assay(doubles, "counts")))
  expect_identical(differential_windows(doubles, d), differential_windows(x, d))
  expect_identical(filter_windows(doubles), filter_windows(x))
  expect_identical(SummarizedExperiment::colData(normalize_windows(doubles, "windows"))$norm.factors,
                   SummarizedExperiment::colData(normalize_windows(x, "windows"))$norm.factors)
  cases <- list(list(2, 3, 2.5, "window 2, library 3 holds 2.5"),
                list(7, 1, Inf, "window 7, library 1 holds Inf"),
                list(1, 6, 2^31, "window 1, library 6 holds 2147483648"))
  for (case in cases) {
    bad <- doubles
    SummarizedExperiment::assay(bad, "counts")[case[[1]], case[[2]]] <- case[[3]]
    expect_error(differential_windows(bad, d),
                 paste0("differential_windows: the assay `counts` of `x` must hold whole numbers of reads (", case[[4]]),
                 fixed = TRUE)
  }
  bad <- doubles
  SummarizedExperiment::assay(bad, "counts")[1, 1] <- -1
  expect_error(normalize_windows(bad), "normalize_windows: the assay `counts` of `x` must hold counts: no NA, no negative value",
               fixed = TRUE)
})

test_that("filter_windows follows its documented rules", {
  set.seed(14)
  sim <- sim_window_matrix(600, zeros = FALSE)
  x <- make_window_counts(sim$counts, width = 150, fragment_length = 200, background_width = 2000)
  counts <- SummarizedExperiment::assay(x, "counts")
  bg <- SummarizedExperiment::assay(S4Vectors::metadata(x)$background, "counts")
  m <- stats::median(rowSums(bg))
  expect_identical(filter_windows(x, fold = 3), rowSums(counts) >= 3 * m * 349 / 2199)
  # Reads not extended: the widths compare as they are.
  S4Vectors::metadata(x)$fragment_length <- NA
  expect_identical(filter_windows(x, fold = 2), rowSums(counts) >= 2 * m * 150 / 2000)
  # Against the control libraries, scaled by the totals, with one read added.
  tot <- SummarizedExperiment::colData(x)$totals
  ctrl <- c("b1", "b3")
  chip <- setdiff(colnames(x), ctrl)
  expect_identical(filter_windows(x, "control", fold = 2, control = ctrl),
                   rowSums(counts[, chip]) >=
                     2 * (rowSums(counts[, ctrl]) + 1) * sum(tot[chip]) / sum(tot[ctrl]))
  expect_identical(filter_windows(x, "control", fold = 2, control = c(4, 6)),
                   filter_windows(x, "control", fold = 2, control = ctrl))
  # With "global", the control libraries stay out of the sums.
  expect_identical(filter_windows(x, fold = 1, control = "a1"),
                   rowSums(counts[, -1]) >= stats::median(rowSums(bg[, -1])) * 150 / 2000)
  S4Vectors::metadata(x)$background <- S4Vectors::metadata(x)$background[1:3, ]
  SummarizedExperiment::assay(S4Vectors::metadata(x)$background, "counts")[] <- 0L
  expect_warning(keep <- filter_windows(x), "median background count is 0")
  expect_true(all(keep))

  expect_error(filter_windows(x, "control"), "filter_windows: method = \"control\" needs")
  expect_error(filter_windows(x, "control", control = "input"), "names the library \"input\"")
  expect_error(filter_windows(x, control = colnames(x)), "names every library")
  expect_error(filter_windows(x, fold = -1), "`fold` must be a single non-negative number")
  S4Vectors::metadata(x)$background <- NULL
  expect_error(filter_windows(x), "`metadata\\(x\\)\\$background` must be")
})

test_that("normalize_windows sets edgeR's TMM factors from bins or windows", {
  set.seed(15)
  sim <- sim_window_matrix(800, zeros = FALSE)
  x <- make_window_counts(sim$counts)
  tot <- SummarizedExperiment::colData(x)$totals
  bg <- SummarizedExperiment::assay(S4Vectors::metadata(x)$background, "counts")
  by_bins <- normalize_windows(x)
  expect_identical(SummarizedExperiment::colData(by_bins)$norm.factors,
                   unname(edgeR::calcNormFactors(bg, lib.size = tot, method = "TMM",
                                                 doWeighting = FALSE)))
  by_windows <- normalize_windows(x, "windows")
  expect_identical(SummarizedExperiment::colData(by_windows)$norm.factors,
                   unname(edgeR::calcNormFactors(sim$counts, lib.size = tot, method = "TMM",
                                                 doWeighting = FALSE)))
  expect_identical(SummarizedExperiment::assay(by_windows), SummarizedExperiment::assay(x))
  empty <- x
  SummarizedExperiment::assay(empty, "counts")[, 2] <- 0L
  expect_error(normalize_windows(empty, "windows"), "the library \"a2\" has no read in the windows")
  expect_error(normalize_windows(x, "loess"), "`method` must be one of")
})

# Windows on two chromosomes, with gaps that decide the merging.
region_windows <- function() {
  si <- GenomeInfoDb::Seqinfo(c("chr1", "chr2"), c(20000L, 20000L))
  starts1 <- c(1, 51, 101, 351, 451, 552, 2001, 2051, 2101, seq(5001, 12001, by = 50))
  starts2 <- c(101, 151, 400, 1000)
  GenomicRanges::GRanges(c(rep("chr1", length(starts1)), rep("chr2", length(starts2))),
                         IRanges::IRanges(c(starts1, starts2), width = 100), seqinfo = si)
}

test_that("differential_regions merges, splits and combines as by hand", {
  set.seed(16)
  w <- region_windows()
  n <- length(w)
  res <- data.frame(logFC = stats::rnorm(n), PValue = stats::runif(n)^3)
  res$FDR <- stats::p.adjust(res$PValue, "BH")
  for (tol in c(0, 100, 250)) {
    got <- differential_regions(w, res, tol = tol, max_width = Inf)
    red <- GenomicRanges::reduce(w, min.gapwidth = tol + 1, with.revmap = TRUE)
    id <- integer(n)
    id[unlist(red$revmap)] <- rep(seq_along(red), lengths(red$revmap))
    simes <- metapod::groupedSimes(res$PValue, id)
    expect_identical(GenomicRanges::granges(got), GenomicRanges::granges(red)[, 0])
    expect_identical(got$n_windows, lengths(red$revmap))
    expect_identical(got$PValue, unname(simes$p.value))
    expect_identical(got$FDR, stats::p.adjust(unname(simes$p.value), "BH"))
    expect_identical(got$best, unname(simes$representative))
    expect_identical(got$logFC, res$logFC[simes$representative])
    # Direction from the windows with p-values at most the representative's.
    dir <- vapply(seq_along(red), function(r) {
      i <- which(id == r)
      lfc <- res$logFC[i][res$PValue[i] <= res$PValue[simes$representative[r]]]
      if (all(lfc > 0)) "up" else if (all(lfc < 0)) "down" else "mixed"
    }, "")
    expect_identical(got$direction, dir)
    expect_identical(S4Vectors::metadata(got)$windows$region, id)
  }
  # By default, as csaw's mergeWindows, a broad domain stays one region: the
  # long stretch of chr1 (5001-12100) is one region of 7100 bases.
  whole <- differential_regions(w, res, tol = 100)
  expect_identical(whole, differential_regions(w, res, tol = 100, max_width = Inf))
  expect_identical(max(GenomicRanges::width(whole)), 7100L)
  # Cut at 3000 bases, it is 3 pieces by window midpoints; the pieces span
  # their windows.
  got <- differential_regions(w, res, tol = 100, max_width = 3000)
  long <- which(GenomicRanges::start(w) >= 5001 & as.character(GenomicRanges::seqnames(w)) == "chr1")
  mid <- (GenomicRanges::start(w)[long] + GenomicRanges::end(w)[long]) %/% 2
  piece <- floor(3 * (mid - 5001) / 7100) + 1
  ids <- S4Vectors::metadata(got)$windows$region[long]
  expect_identical(as.integer(factor(ids)), as.integer(piece))
  expect_identical(GenomicRanges::start(got)[unique(ids)],
                   as.integer(tapply(GenomicRanges::start(w)[long], piece, min)))
  expect_identical(GenomicRanges::end(got)[unique(ids)],
                   as.integer(tapply(GenomicRanges::end(w)[long], piece, max)))
  expect_false(is.unsorted(GenomicRanges::start(got)[as.character(GenomicRanges::seqnames(got)) == "chr1"]))

  expect_error(differential_regions(w, res[-1, ]), "`results` has 153 rows, but `x` has 154 windows")
  bad <- res
  bad$PValue[3] <- NA
  expect_error(differential_regions(w, bad), "`results\\$PValue` must hold p-values")
  expect_error(differential_regions(w, res, tol = -1), "`tol` must be a single whole number")
  expect_error(differential_regions(w, res, max_width = 0), "`max_width` must be a whole number")
})

test_that("the whole route finds the simulated changes and writes them out", {
  skip_if_not_installed("rtracklayer")
  skip_if(under_valgrind(), "the files are written by rtracklayer's code")
  x <- example_window_counts(seed = 3)
  x <- normalize_windows(x[filter_windows(x, fold = 2), ])
  cond <- factor(rep(c("a", "b"), each = 3))
  res <- differential_windows(x, model.matrix(~cond))
  regions <- differential_regions(x, res, tol = 100)
  truth <- S4Vectors::metadata(x)$truth
  sig <- regions[regions$FDR <= 0.05]
  hit <- GenomicRanges::findOverlaps(sig, truth)
  # Significant regions lie on changed sites, never against the change, and
  # find most of them.
  found <- truth$change[S4Vectors::subjectHits(hit)]
  called <- sig$direction[S4Vectors::queryHits(hit)]
  expect_false(any(called == "up" & found == "down" | called == "down" & found == "up"))
  false <- !(seq_along(sig) %in% S4Vectors::queryHits(hit)[found != "none"])
  expect_lte(mean(false), 0.2)
  changed <- which(truth$change != "none")
  expect_gte(mean(changed %in% S4Vectors::subjectHits(hit)[found != "none"]), 0.6)

  dir <- tempfile("differential")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  prefix <- file.path(dir, "diff")
  files <- export_regions(regions, prefix, fdr = 0.05, format = "bedGraph")
  for (d in c("up", "down", "mixed")) {
    want <- regions[regions$FDR <= 0.05 & regions$direction == d]
    lines <- readLines(files[[d]])
    lines <- lines[!grepl("^(track|browser)", lines)]
    expect_identical(length(lines), length(want), label = d)
    if (length(want)) {
      bed <- utils::read.table(text = lines, sep = "\t")
      expect_identical(bed$V2, GenomicRanges::start(want) - 1L)
      expect_identical(bed$V3, GenomicRanges::end(want))
      expect_identical(bed$V4, paste0("region", which(regions$FDR <= 0.05 & regions$direction == d)))
    }
  }
  track <- rtracklayer::import(files[["logFC"]])
  # Windows of 150 every 50: each window's value is written on its central
  # 50 bases.
  centre <- GenomicRanges::start(x) + 50
  at <- GenomicRanges::findOverlaps(GenomicRanges::GRanges(GenomicRanges::seqnames(x), IRanges::IRanges(centre, width = 1)), track)
  expect_equal(track$score[S4Vectors::subjectHits(at)], res$logFC[S4Vectors::queryHits(at)],
               tolerance = 1e-12)
  expect_identical(length(at), nrow(res))
  expect_identical(names(files), c("up", "down", "mixed", "logFC", "minuslog10FDR"))
  expect_match(files[["minuslog10FDR"]], "diff_minuslog10FDR\\.bedGraph$")
  fdr <- rtracklayer::import(files[["minuslog10FDR"]])
  expect_equal(sort(fdr$score), sort(-log10(res$FDR)), tolerance = 1e-12)

  ma <- plot_ma(res, file.path(dirname(prefix), "ma.png"))
  reg <- plot_region(x, regions, which.min(regions$PValue), cond, file.path(dirname(prefix), "r.png"))
  for (f in c(ma, reg)) {
    expect_identical(readBin(f, "raw", 8), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  }
  expect_error(export_regions(res, prefix), "export_regions: `regions` must be the regions")
  expect_error(export_regions(regions, file.path(prefix, "no", "such")), "does not exist")
  expect_error(plot_region(x, regions, length(regions) + 1, cond, ma), "`region` must be")
  expect_error(plot_region(x, regions, 1, cond[-1], ma), "`group` must give one condition per library")
})
