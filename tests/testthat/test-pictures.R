# Pictures: the device by the file's extension (read back by magic bytes), the
# current device when no file is given, files replaced only whole, and the
# checks of the picture arguments, for every plot function.

skip_if_not_installed("SummarizedExperiment")

# The chunks of a PNG file, walked from its signature: a file two writers
# mixed seldom reaches IEND exactly at its end.
png_whole <- function(path) {
  size <- file.size(path)
  b <- readBin(path, "raw", size)
  at <- 9
  while (at + 7 <= size) {
    len <- sum(as.double(as.integer(b[at:(at + 3)])) * 256^(3:0))
    type <- rawToChar(b[(at + 4):(at + 7)])
    at <- at + 12 + len
    if (type == "IEND") return(at == size + 1)
  }
  FALSE
}

magic <- function(path) {
  b <- readBin(path, "raw", 8)
  if (identical(b, as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))) return("png")
  if (identical(b[1:5], charToRaw("%PDF-"))) return("pdf")
  if (grepl("<svg", rawToChar(readBin(path, "raw", 400)), fixed = TRUE)) return("svg")
  "unknown"
}

ma_table <- function(n = 300) {
  set.seed(3)
  data.frame(logFC = stats::rnorm(n, sd = 2), logCPM = stats::runif(n, 2, 10),
             FDR = stats::runif(n)^3)
}

region_fixture <- function() {
  x <- example_window_counts()
  truth <- S4Vectors::metadata(x)$truth
  regions <- truth[1:3]
  S4Vectors::mcols(regions) <- S4Vectors::DataFrame(PValue = c(1e-6, 0.2, 0.01),
                                                    FDR = c(1e-5, 0.3, 0.02))
  list(x = x, regions = regions, group = factor(rep(c("a", "b"), each = 3)))
}

files <- demo_files()
qc <- qc_scan(files$replicates, bin_size = 5000, max_shift = 300, fingerprint_samples = 2000,
              sites = motif_sites(files$fasta, "CG"), progress = FALSE)
gcb <- qc_gc_bias(files$replicates[c("a1", "b1")], files$fasta, fragment_length = 150,
                  sample_size = 1e5, progress = FALSE)
mat <- signal_matrix(read_bins(files$replicates[c("a1", "b1")], bin_size = 50, progress = FALSE),
                     read_regions(files$genes), upstream = 2000, downstream = 2000, bin_size = 100)

# Every plot function as a call of `file` and the picture arguments.
plotters <- function() {
  res <- ma_table()
  rf <- region_fixture()
  list(
    plot_ma = function(file, ...) plot_ma(res, file, ...),
    plot_region = function(file, ...) plot_region(rf$x, rf$regions, 1, rf$group, file, ...),
    plot_correlation = function(file, ...) plot_correlation(qc_correlation(qc), file, ...),
    plot_pca = function(file, ...) plot_pca(qc_pca(qc), file, ...),
    plot_fingerprint = function(file, ...) plot_fingerprint(qc_fingerprint(qc), file, ...),
    plot_cross_correlation = function(file, ...) {
      plot_cross_correlation(qc_fragment_length(qc), file, ...)
    },
    plot_saturation = function(file, ...) plot_saturation(qc_saturation(qc), file, ...),
    plot_site_coverage = function(file, ...) plot_site_coverage(qc_site_coverage(qc), file, ...),
    plot_heatmap = function(file, ...) attr(plot_heatmap(mat, file, k = 2, ...), "file"),
    plot_profile = function(file, ...) attr(plot_profile(mat, file, ...), "file"),
    plot_gc_bias = function(file, ...) plot_gc_bias(gcb, file, ...)
  )
}

test_that("every plot function writes PNG, PDF or SVG by the file's extension", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (name in names(p <- plotters())) {
    for (ext in c("png", "pdf", "svg", "PDF")) {
      target <- file.path(dir, paste0(name, ".", ext))
      out <- p[[name]](target)
      expect_identical(out, normalizePath(target), label = paste(name, ext))
      expect_identical(magic(target), tolower(ext), label = paste(name, ext))
    }
    expect_true(png_whole(file.path(dir, paste0(name, ".png"))))
    # Nothing but the pictures is left in the folder.
    expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                    paste0(names(p)[seq_len(match(name, names(p)))], ".",
                           rep(c("png", "pdf", "svg", "PDF"), each = match(name, names(p)))))
  }
})

test_that("without a file every plot function draws on the current device and restores it", {
  for (name in names(p <- plotters())) {
    path <- tempfile(fileext = ".pdf")
    grDevices::pdf(path)
    dev <- grDevices::dev.cur()
    graphics::par(mar = c(1, 2, 3, 4))
    out <- p[[name]](NULL)
    expect_null(out)
    expect_identical(grDevices::dev.cur(), dev)
    expect_identical(graphics::par("mar"), c(1, 2, 3, 4))
    grDevices::dev.off()
    # The page holds the drawing: far more than an empty PDF's bytes.
    expect_gt(file.size(path), 3000)
    unlink(path)
  }
})

test_that("a picture that cannot be drawn leaves the old file and no partial one", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (name in names(p <- plotters())) {
    for (ext in c("png", "pdf")) {
      old <- file.path(dir, paste0("old.", ext))
      writeLines("the old picture", old)
      new <- file.path(dir, paste0("new.", ext))
      devices <- grDevices::dev.list()
      expect_error(p[[name]](old, width = 16, height = 16),
                   sprintf("^%s: the picture could not be drawn at 16 x 16 pixels.*margins too large",
                           name))
      expect_error(p[[name]](new, width = 16, height = 16), name)
      expect_identical(readLines(old), "the old picture")
      expect_false(file.exists(new))
      expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), paste0("old.", ext))
      expect_identical(grDevices::dev.list(), devices)
      unlink(old)
    }
  }
})

test_that("a picture file cut short is refused and the target kept", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  good <- plot_ma(ma_table(), file.path(dir, "good.png"))
  bytes <- readBin(good, "raw", file.size(good))
  for (ext in c("png", "pdf")) {
    whole <- if (ext == "png") bytes else readBin(plot_ma(ma_table(), file.path(dir, "g.pdf")),
                                                  "raw", 1e6)
    cut <- file.path(dir, paste0("cut.", ext))
    writeBin(whole[seq_len(length(whole) - 20)], cut)
    pic <- TOLVAR:::picture_args("f", file.path(dir, paste0("target.", ext)), 100, 100, 72)
    expect_error(TOLVAR:::check_picture_file("f", cut, pic), "^f: the .* file .* is empty or cut short")
    writeBin(raw(0), cut)
    expect_error(TOLVAR:::check_picture_file("f", cut, pic), "cut short")
    writeBin(whole, cut)
    expect_true(TOLVAR:::check_picture_file("f", cut, pic))
  }
})

test_that("the picture arguments are checked by the function called", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  png <- file.path(dir, "a.png")
  cases <- list(
    list(args = list(png, width = NA), msg = "`width` must be a single whole number from 16"),
    list(args = list(png, height = -5), msg = "`height` must be a single whole number"),
    list(args = list(png, width = 1e6), msg = "`width` must be a single whole number from 16 to 20,000"),
    list(args = list(png, res = 0), msg = "`res` must be"),
    list(args = list(dir), msg = "`file` .* must end in .png, .pdf or .svg"),
    list(args = list(file.path(dir, "sub.png")), msg = "`file` .* is a folder, not a file"),
    list(args = list(file.path(dir, "a.jpg")), msg = "`file` \"[^\"]*a.jpg\" must end in .png, .pdf or .svg"),
    list(args = list(file.path(dir, "none", "a.png")), msg = "the folder \"[^\"]*none\" of `file` does not exist"),
    list(args = list(NA_character_), msg = "`file` must be NULL \\(the current device\\) or the path"),
    list(args = list(c("a.png", "b.png")), msg = "`file` must be NULL")
  )
  dir.create(file.path(dir, "sub.png"))
  for (name in names(p <- plotters())) {
    for (case in cases) {
      expect_error(do.call(p[[name]], case$args), paste0("^", name, ": ", case$msg),
                   label = paste(name, case$msg))
    }
  }
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)), "sub.png")
})

test_that("plot_region shows both flanks and takes any flank without overflow", {
  rf <- region_fixture()
  r <- rf$regions[1]
  chr_len <- GenomeInfoDb::seqlengths(r)[[as.character(GenomicRanges::seqnames(r))]]
  expect_error(plot_region(rf$x, rf$regions, 1, rf$group, NULL, flank = 2147483647),
               sprintf("^plot_region: `flank` must be a single whole number from 0 to %.0f", chr_len))
  # Filtered windows: none in the flanks. The x axis still spans them.
  keep <- IRanges::overlapsAny(SummarizedExperiment::rowRanges(rf$x), r)
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  plot_region(rf$x[keep, ], rf$regions, 1, rf$group, NULL, flank = 700)
  usr <- graphics::par("usr")
  # The coordinates stay those of the plot drawn, for the caller to add to it.
  want <- c(max(1, GenomicRanges::start(r) - 700), min(chr_len, GenomicRanges::end(r) + 700))
  expect_equal(usr[1:2], want + c(-0.04, 0.04) * diff(want))
  plot_region(rf$x, rf$regions, 1, rf$group, NULL, flank = chr_len)
  expect_equal(graphics::par("usr")[1:2], c(1, chr_len) + c(-0.04, 0.04) * (chr_len - 1))
})

test_that("two processes drawing to one path leave one whole picture", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  target <- file.path(dir, "shared.png")
  lib <- dirname(system.file(package = "TOLVAR"))
  script <- file.path(dir, "draw.R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "args <- commandArgs(TRUE)",
    "suppressPackageStartupMessages(library(TOLVAR))",
    "set.seed(as.integer(args[2]))",
    "res <- data.frame(logFC = rnorm(1000), logCPM = runif(1000, 0, 10), FDR = runif(1000))",
    "for (i in 1:6) plot_ma(res, args[1], main = paste('process', args[2]))",
    "writeLines('done', paste0(args[1], '.', args[2], '.done'))"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  for (k in 1:2) system2(rscript, c(script, target, k), wait = FALSE, stdout = FALSE, stderr = FALSE)
  done <- file.path(dir, paste0("shared.png.", 1:2, ".done"))
  deadline <- Sys.time() + 60
  while (!all(file.exists(done)) && Sys.time() < deadline) Sys.sleep(0.1)
  expect_true(all(file.exists(done)))
  expect_identical(magic(target), "png")
  expect_true(png_whole(target))
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("draw.R", "shared.png", basename(done)))
})
