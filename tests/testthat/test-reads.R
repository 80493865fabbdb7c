# read_bins() against a plain-R count of the same reads, on BAM and BED files
# made here.

reads_dir <- function() {
  d <- tempfile("reads")
  dir.create(d)
  d
}

chr_len <- c(chrA = 20011, chrB = 7000, chrC = 333)

test_that("single-end counts match the plain-R count under every option", {
  set.seed(11)
  d <- reads_dir()
  reads <- random_reads(1500, chr_len)
  bam <- write_bam(reads, chr_len, file.path(d, "s.bam"))
  bl <- data.frame(chr = c("chrA", "chrB", "chrZ"), start = c(501, 6990, 1), stop = c(1700, 7000, 50))
  cases <- list(
    list(bin_size = 100),
    list(bin_size = 1),
    list(bin_size = 77, extend = 200),
    list(bin_size = 50, extend = 150, shift = 20, uniq = TRUE),
    list(bin_size = 50, shift = -30, uniq = 2, count_at = "five_prime"),
    list(bin_size = 1000, extend = 300, count_at = "centre", min_mapq = 10),
    list(bin_size = 33, uniq = TRUE, uniq_at = "five_prime", drop_duplicates = TRUE),
    list(bin_size = 10, extend = 25, uniq = 1, uniq_at = "five_prime", min_mapq = 30,
         count_at = "five_prime"),
    list(bin_size = 250, extend = 120, shift = 10, uniq = TRUE, min_mapq = 5,
         drop_duplicates = TRUE, blacklist = bl),
    list(bin_size = 7000, count_at = "centre", blacklist = bl, shift = 5000)
  )
  old <- tolvar_threads()
  on.exit(tolvar_threads(old), add = TRUE)
  for (k in seq_along(cases)) {
    args <- cases[[k]]
    bins <- ceiling(chr_len / args$bin_size)
    mask <- NULL
    if (!is.null(args$blacklist)) {
      mask <- integer(sum(bins))
      off <- c(0, cumsum(bins))
      for (i in which(args$blacklist$chr %in% names(chr_len))) {
        j <- match(args$blacklist$chr[i], names(chr_len))
        b <- ((args$blacklist$start[i] - 1) %/% args$bin_size):((args$blacklist$stop[i] - 1) %/% args$bin_size)
        mask[off[j] + b + 1] <- 1
      }
    }
    ref_args <- args[setdiff(names(args), "blacklist")]
    if (isTRUE(ref_args$uniq)) ref_args$uniq <- 1
    want <- do.call(ref_read_bins, c(list(reads, chr_len, mask = mask), ref_args))
    for (threads in c(1, 3)) {
      tolvar_threads(threads)
      got <- do.call(rb, c(list(bam), args))
      info <- sprintf("case %d, %d threads", k, threads)
      expect_identical(got$s@genome_raw, want$counts, info = info)
      expect_identical(attr(got, "counted"), c(s = want$counted), info = info)
      expect_identical(got$s@genome_norm, want$counts / want$counted * 1e6, info = info)
    }
  }
})

test_that("paired fragments match the plain-R count", {
  set.seed(12)
  d <- reads_dir()
  pairs <- random_pairs(800, chr_len[1:2])
  bam <- write_bam(pairs, chr_len[1:2], file.path(d, "p.bam"))
  cases <- list(
    list(bin_size = 100, paired = TRUE),
    list(bin_size = 40, paired = TRUE, uniq = TRUE, min_mapq = 10),
    list(bin_size = 25, paired = TRUE, uniq = TRUE, uniq_at = "five_prime", shift = 7,
         count_at = "five_prime"),
    list(bin_size = 60, paired = TRUE, count_at = "centre", drop_duplicates = TRUE),
    # Without `paired` every mate is a read of its own.
    list(bin_size = 100, extend = 150)
  )
  for (k in seq_along(cases)) {
    args <- cases[[k]]
    ref_args <- args
    if (isTRUE(ref_args$uniq)) ref_args$uniq <- 1
    want <- do.call(ref_read_bins, c(list(pairs, chr_len[1:2]), ref_args))
    got <- do.call(rb, c(list(bam), args))
    expect_identical(got$p@genome_raw, want$counts, info = k)
    expect_identical(c(attr(got, "counted")), c(p = want$counted), info = k)
  }
})

test_that("BED reads, plain and gzip, count as the same reads from a BAM file", {
  set.seed(13)
  d <- reads_dir()
  reads <- random_reads(1200, chr_len)
  kept <- reads[bitwAnd(reads$flag, 4 + 256 + 512 + 2048) == 0, ]
  kept <- kept[order(match(kept$chr, names(chr_len)), kept$pos), ]
  kept$flag <- ifelse(kept$reverse, 16, 0)
  kept$mapq <- 60
  bam <- write_bam(kept, chr_len, file.path(d, "k.bam"))
  bed <- write_bed(kept, file.path(d, "k.bed"))
  gz <- write_bed(kept, file.path(d, "k.bed.gz"))
  for (args in list(list(bin_size = 100), list(bin_size = 30, extend = 100, uniq = TRUE),
                    list(bin_size = 64, shift = 12, uniq = 2, uniq_at = "five_prime",
                         count_at = "centre"))) {
    from_bam <- do.call(rb, c(list(bam), args))
    ref_args <- args
    if (isTRUE(ref_args$uniq)) ref_args$uniq <- 1
    want <- do.call(ref_read_bins, c(list(kept, chr_len), ref_args))
    got <- do.call(rb, c(list(c(bed = bed, gz = gz, bam = bam), chr_lengths = chr_len), args))
    expect_identical(got$bed@genome_raw, want$counts)
    expect_identical(got$gz@genome_raw, want$counts)
    expect_identical(got$bam@genome_raw, from_bam$k@genome_raw)
    expect_identical(unname(attr(got, "counted")), rep(want$counted, 3))
  }
  # Without a strand column every read is on the forward strand; reads of
  # chromosomes outside the layout are skipped.
  plain <- write_bed(kept, file.path(d, "plain.bed"), strand = FALSE)
  fwd <- kept
  fwd$reverse <- FALSE
  got <- rb(plain, bin_size = 50, extend = 80, chr_lengths = chr_len[c("chrB", "chrA")])
  want <- ref_read_bins(fwd, chr_len[c("chrB", "chrA")], 50, extend = 80, bam = FALSE)
  expect_identical(got$plain@genome_raw, want$counts)
  expect_identical(got$plain@chr_names, c("chrB", "chrA"))
})

test_that("the result is one genome set per file on one shared layout", {
  set.seed(14)
  d <- reads_dir()
  r1 <- random_reads(300, chr_len)
  r2 <- random_reads(200, chr_len)
  b1 <- write_bam(r1, chr_len, file.path(d, "one.bam"))
  b2 <- write_bam(r2, chr_len, file.path(d, "two.bam"))
  got <- rb(c(b1, first = b2), bin_size = 300)
  expect_identical(names(got), c("one", "first"))
  expect_identical(names(attr(got, "counted")), c("one", "first"))
  for (s in got) {
    expect_true(validObject(s))
    ref <- genome_set(300, chr_len, genome_raw = s@genome_raw, genome_norm = s@genome_norm)
    expect_identical(s, ref)
    expect_identical(s@genome_CF, rep(1, length(s@genome_raw)))
  }
  # A selection keeps the order it is given in; a pattern keeps header order.
  sel <- rb(b1, 300, chromosomes = c("chrC", "chrA"))$one
  expect_identical(sel@chr_names, c("chrC", "chrA"))
  full <- got$one
  expect_identical(sel@genome_raw, c(full@genome_raw[92:93], full@genome_raw[1:67]))
  pat <- rb(b1, 300, chr_pattern = "[BC]$")$one
  expect_identical(pat@chr_names, c("chrB", "chrC"))
  expect_identical(pat@genome_raw, full@genome_raw[68:93])
  # chr_lengths from a genome set selects and orders as well.
  layout_set <- genome_set(300, chr_len[c("chrB", "chrA")], genome_raw = numeric(91),
                           genome_norm = numeric(91))
  by_set <- rb(b1, 300, chr_lengths = layout_set)$one
  expect_identical(by_set@chr_names, c("chrB", "chrA"))
  expect_identical(by_set@genome_raw, c(full@genome_raw[68:91], full@genome_raw[1:67]))
  expect_identical(rb(b1, 300, uniq = 0), rb(b1, 300, uniq = FALSE))
  expect_identical(rb(b1, 300, uniq = 1), rb(b1, 300, uniq = TRUE))
})

test_that("a blacklist given as a BED file, a data frame or GRanges empties the same bins", {
  set.seed(15)
  d <- reads_dir()
  reads <- random_reads(600, chr_len)
  bam <- write_bam(reads, chr_len, file.path(d, "b.bam"))
  df <- data.frame(chr = c("chrA", "chrA", "chrC"), start = c(1, 10001, 300), end = c(250, 10001, 333))
  bed <- file.path(d, "black.bed")
  writeLines(c("track name=black", sprintf("%s\t%d\t%d", df$chr, df$start - 1, df$end)), bed)
  plain <- rb(bam, 100, extend = 100)$b
  from_df <- rb(bam, 100, extend = 100, blacklist = df)
  from_bed <- rb(bam, 100, extend = 100, blacklist = bed)
  # chrA has bins 1 to 201, chrB 202 to 271, chrC 272 to 275.
  mask <- integer(275)
  mask[c(1:3, 101, 274, 275)] <- 1
  want <- ref_read_bins(reads, chr_len, 100, extend = 100, mask = mask)
  expect_identical(from_df$b@genome_raw, want$counts)
  expect_identical(attr(from_df, "counted"), c(b = want$counted))
  expect_identical(from_df$b@genome_raw[mask == 0], plain@genome_raw[mask == 0])
  expect_identical(from_bed, from_df)
  skip_if_not_installed("GenomicRanges")
  gr <- GenomicRanges::GRanges(df$chr, IRanges::IRanges(df$start, df$end))
  expect_identical(rb(bam, 100, extend = 100, blacklist = gr), from_df)
})

test_that("BiocParallel tasks give the counts of one process", {
  skip_if_not_installed("BiocParallel")
  set.seed(16)
  d <- reads_dir()
  reads <- random_reads(500, chr_len)
  bam <- write_bam(reads, chr_len, file.path(d, "t.bam"))
  kept <- reads[bitwAnd(reads$flag, 2820) == 0, ]
  bed <- write_bed(kept[order(match(kept$chr, names(chr_len)), kept$pos), ], file.path(d, "t.bed"))
  args <- list(c(bam, bed), bin_size = 80, extend = 90, uniq = TRUE, chr_lengths = chr_len,
               blacklist = data.frame(chr = "chrB", start = 100, stop = 900))
  want <- do.call(rb, args)
  got <- do.call(rb, c(args, list(BPPARAM = BiocParallel::SerialParam())))
  expect_identical(got, want)
  skip_if(under_valgrind())
  got2 <- do.call(rb, c(args, list(BPPARAM = BiocParallel::MulticoreParam(2))))
  expect_identical(got2, want)
})

test_that("counts match deeptools bamCoverage with the matching options", {
  bam_coverage <- Sys.which("bamCoverage")
  skip_if(!nzchar(bam_coverage), "deeptools' bamCoverage is not installed")
  skip_if(under_valgrind())
  set.seed(17)
  d <- reads_dir()
  lens <- c(chrA = 12000, chrB = 5025)
  # bamCoverage splits a read at skipped regions and deletions; deletions here
  # are shorter than a bin, so no bin lies wholly inside one.
  reads <- random_reads(1500, lens, skips = FALSE)
  bam <- write_bam(reads, lens, file.path(d, "dt.bam"))
  cases <- list(
    list(dt = c("--binSize", "50", "--samFlagExclude", "2820"), args = list(bin_size = 50)),
    list(dt = c("--binSize", "50", "--extendReads", "150", "--ignoreDuplicates",
                "--minMappingQuality", "10", "--samFlagExclude", "2820"),
         args = list(bin_size = 50, extend = 150, uniq = TRUE, min_mapq = 10)),
    list(dt = c("--binSize", "30", "--samFlagExclude", "3844", "--extendReads", "90"),
         args = list(bin_size = 30, drop_duplicates = TRUE, extend = 90))
  )
  for (k in seq_along(cases)) {
    out <- file.path(d, sprintf("dt%d.bg", k))
    status <- system2(bam_coverage, c("-b", bam, "-o", out, "--outFileFormat", "bedgraph",
                                      "--normalizeUsing", "None", "-p", "1", cases[[k]]$dt),
                      stdout = FALSE, stderr = FALSE)
    expect_identical(status, 0L)
    want <- bedgraph_bins(out, lens, cases[[k]]$args$bin_size)
    got <- do.call(rb, c(list(bam), cases[[k]]$args))
    expect_identical(got$dt@genome_raw, want, info = k)
  }
})

# The native counting routine called as read_bins calls it, with every
# setting by name.
default_settings <- TOLVAR:::read_options("read_bins", list(formats = "bam"))$settings
count_call <- function(paths, formats, threads, progress = NULL, settings = default_settings,
                       lengths = chr_len, bin_size = 100) {
  g <- TOLVAR:::bin_geometry(as.double(lengths), bin_size)
  layout <- list(names = names(lengths), lengths = as.double(lengths), bin_size = bin_size,
                 first_bin = g$first, mask = NULL)
  .Call("reads_count", paths, formats, layout, settings, as.integer(threads), progress,
        environment(), NULL, PACKAGE = "TOLVAR")
}

test_that("progress is reported on R's thread as pieces of work are done", {
  set.seed(18)
  d <- reads_dir()
  reads <- random_reads(400, chr_len)
  b1 <- write_bam(reads, chr_len, file.path(d, "g1.bam"))
  bed <- write_bed(reads[bitwAnd(reads$flag, 2820) == 0, ], file.path(d, "g2.bed"))
  for (threads in c(1, 3)) {
    seen <- integer()
    totals <- integer()
    record <- function(done, total) {
      seen <<- c(seen, done)
      totals <<- c(totals, total)
    }
    res <- count_call(c(b1, bed), c(0L, 1L), threads, record)
    # Three chromosomes of the BAM file and the whole BED file.
    expect_identical(unique(totals), 4L, info = threads)
    expect_identical(seen[length(seen)], 4L, info = threads)
    expect_false(is.unsorted(seen), info = threads)
    expect_identical(res$counts[[1]], rb(b1, 100)$g1@genome_raw)
    expect_identical(res$counts[[2]], rb(bed, 100, chr_lengths = chr_len)$g2@genome_raw)
    failing <- function(done, total) stop("no display")
    res <- count_call(b1, 0L, threads, failing)
    expect_null(res$counts)
    expect_true(res$progress_failed)
    expect_identical(conditionMessage(res$condition), "no display")
  }
  # In read_bins the failure is an error that says where it came from.
  g <- TOLVAR:::bin_geometry(as.double(chr_len), 100)
  lay <- list(names = names(chr_len), lengths = as.double(chr_len))
  closed <- FALSE
  display <- list(update = failing, close = function() closed <<- TRUE)
  expect_error(TOLVAR:::count_reads(b1, 0L, lay, g, default_settings, NULL, 2L, display,
                                    "read_bins"),
               "^read_bins: the progress display failed: no display$")
  expect_true(closed)
})

test_that("settings reach the native code by name, and a wrong one is an error naming it", {
  set.seed(20)
  d <- reads_dir()
  b1 <- write_bam(random_reads(300, chr_len), chr_len, file.path(d, "n.bam"))
  # The same settings in another order count the same.
  shuffled <- rev(modifyList(default_settings, list(extend = 120, count_at = "centre")))
  expect_identical(count_call(b1, 0L, 1, settings = shuffled)$counts[[1]],
                   rb(b1, 100, extend = 120, count_at = "centre")$n@genome_raw)
  misspelt <- default_settings
  names(misspelt)[names(misspelt) == "min_mapq"] <- "min_mapQ"
  cases <- list(
    list(settings = misspelt, error = "unknown setting `min_mapQ`"),
    list(settings = default_settings[-2], error = "lacks the setting `shift`"),
    list(settings = c(default_settings, list(extend = 5)), error = "`extend` twice"),
    list(settings = unname(default_settings), error = "`settings` must be a named list"),
    list(settings = c(0, 0, 0, 0, 0, 0, 0, 0), error = "`settings` must be a named list"),
    list(settings = modifyList(default_settings, list(count_at = "middle")),
         error = "`count_at` must be one of \"overlap\", \"five_prime\", \"centre\""),
    list(settings = modifyList(default_settings, list(min_mapq = 256)),
         error = "`min_mapq` must be a single whole number from 0 to 255"),
    list(settings = modifyList(default_settings, list(extend = 2.5)),
         error = "`extend` must be a single whole number"),
    list(settings = modifyList(default_settings, list(paired = NA)),
         error = "`paired` must be TRUE or FALSE"),
    list(settings = modifyList(default_settings, list(uniq = c(1, 2))),
         error = "`uniq` must be a single whole number"))
  for (case in cases) {
    expect_error(count_call(b1, 0L, 1, settings = case$settings),
                 paste0("reads_count: .*", case$error), info = case$error)
  }
  # The layout is checked the same way, and against the bins R computed.
  g <- TOLVAR:::bin_geometry(as.double(chr_len), 100)
  layout <- list(names = names(chr_len), lengths = as.double(chr_len), bin_size = 100,
                 first_bin = g$first, mask = NULL)
  bad <- list(list(layout = layout[-5], error = "lacks the setting `mask`"),
              list(layout = modifyList(layout, list(first_bin = g$first + c(0, 1, 1, 1))),
                   error = "`layout\\$first_bin` does not match"),
              list(layout = modifyList(layout, list(first_bin = g$first[-1])),
                   error = "`layout\\$first_bin` must be a double vector of length 4"))
  for (case in bad) {
    expect_error(.Call("reads_count", b1, 0L, case$layout, default_settings, 1L, NULL,
                       environment(), NULL, PACKAGE = "TOLVAR"),
                 paste0("reads_count: .*", case$error), info = case$error)
  }
})

test_that("progress = TRUE without a bar prints lines as messages", {
  set.seed(21)
  d <- reads_dir()
  b1 <- write_bam(random_reads(300, chr_len), chr_len, file.path(d, "p1.bam"))
  b2 <- write_bam(random_reads(300, chr_len), chr_len, file.path(d, "p2.bam"))
  bed <- write_bed(random_reads(100, chr_len), file.path(d, "p3.bed"))
  old <- options(TOLVAR.progress_bar = FALSE, TOLVAR.progress_interval = 0)
  on.exit(options(old), add = TRUE)
  for (threads in c(1, 3)) {
    old_threads <- tolvar_threads(threads)
    lines <- utils::capture.output(got <- read_bins(c(b1, b2), 100, progress = TRUE),
                                   type = "message")
    tolvar_threads(old_threads)
    expect_match(lines[length(lines)], "^read_bins: done \\(6 chromosomes read\\) in [0-9]+ s$", info = threads)
    expect_identical(got, rb(c(b1, b2), 100), info = threads)
  }
  lines <- utils::capture.output(invisible(read_bins(c(b1, bed), 100, progress = TRUE)),
                                 type = "message")
  expect_match(lines[length(lines)], "^read_bins: done \\(4 pieces read\\)")
  expect_identical(utils::capture.output(invisible(read_bins(b1, 100, progress = FALSE)),
                                         type = "message"),
                   character())
})

test_that("the format can be named for files without a telling extension", {
  set.seed(19)
  d <- reads_dir()
  reads <- random_reads(300, chr_len)
  bam <- write_bam(reads, chr_len, file.path(d, "f.bam"))
  dat <- file.path(d, "f.dat")
  file.copy(bam, dat)
  file.copy(paste0(bam, ".bai"), paste0(dat, ".bai"))
  expect_identical(rb(dat, 100, format = "bam")$f@genome_raw, rb(bam, 100)$f@genome_raw)
  expect_error(rb(c(bam, dat), 100, format = c("auto", "bed"), chr_lengths = chr_len),
               "f.dat, line 1")
})

test_that("read_bins shows the package's progress bar when one is wanted, with the same counts", {
  set.seed(19)
  d <- reads_dir()
  reads <- random_reads(300, chr_len)
  b1 <- write_bam(reads, chr_len, file.path(d, "bar.bam"))
  old <- options(TOLVAR.progress_bar = TRUE)
  on.exit(options(old), add = TRUE)
  shown <- utils::capture.output(
    with_bar <- read_bins(b1, 100, progress = TRUE), type = "message")
  expect_match(paste(shown, collapse = "\n"), "read_bins|100%")
  expect_identical(with_bar, rb(b1, 100))
  # Without a bar, lines instead of it.
  options(TOLVAR.progress_bar = FALSE, TOLVAR.progress_interval = 0)
  lines <- utils::capture.output(invisible(read_bins(b1, 100, progress = TRUE)), type = "message")
  expect_false(any(grepl("[|=]", lines)))
  expect_match(lines, "^read_bins: ([0-9]+% done \\([0-9] of 3 chromosomes read\\), about [0-9]+ s left|done \\(3 chromosomes read\\) in [0-9]+ s)$")
})
