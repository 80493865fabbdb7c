# export_track: genome set series and profile columns as bedGraph and bigWig,
# read back through rtracklayer.

skip_if_not_installed("rtracklayer")
# Under valgrind these would only slow the run: the tracks are written by
# rtracklayer's code, not this library's.
skip_if(under_valgrind(), "the tracks are written by rtracklayer's code")

track_fixture <- function(seed = 4) {
  set.seed(seed)
  lens <- c(chrA = 3050, chrB = 2000, chrC = 999)
  nb <- sum(ceiling(lens / 100))
  list(s1 = genome_set(100, lens, stats::rpois(nb, 20), stats::rnorm(nb), stats::runif(nb, 0.5, 2)),
       s2 = genome_set(100, lens, stats::rpois(nb, 24), stats::rnorm(nb)), nb = nb)
}

# Values as each format stores them: 15 significant digits, or single floats.
stored <- function(x, format) {
  if (format == "bigWig") {
    readBin(writeBin(x, raw(), size = 4), "double", n = length(x), size = 4)
  } else {
    ifelse(is.na(x), x, suppressWarnings(as.double(sprintf("%.15g", x))))
  }
}

# Every base's value of a track, per chromosome, NA where it has none.
per_base <- function(gr, lens) {
  lapply(stats::setNames(names(lens), names(lens)), function(ch) {
    v <- rep(NA_real_, lens[[ch]])
    on <- gr[as.character(GenomicRanges::seqnames(gr)) == ch]
    at <- unlist(Map(seq, GenomicRanges::start(on), GenomicRanges::end(on)))
    v[at] <- rep(on$score, GenomicRanges::width(on))
    v
  })
}

test_that("a genome set's series comes back bin by bin, NA bins left out", {
  f <- track_fixture()
  set <- f$s1
  set@genome_norm[c(3, 31, 32, 61)] <- NA
  set@genome_raw[5] <- NaN
  bins <- ceiling(set@chr_lengths / 100)
  chr <- rep(set@chr_names, bins)
  start <- unlist(lapply(bins, function(b) (seq_len(b) - 1) * 100 + 1))
  end <- pmin(start + 99, rep(set@chr_lengths, bins))
  for (format in c("bigWig", "bedGraph")) {
    for (series in c("normalised", "raw", "cf")) {
      values <- methods::slot(set, c(normalised = "genome_norm", raw = "genome_raw",
                                     cf = "genome_CF")[[series]])
      file <- tempfile(fileext = if (format == "bigWig") ".bw" else ".bedGraph")
      path <- export_track(set, file, what = series)
      expect_identical(path, normalizePath(file))
      back <- rtracklayer::import(file, format = format)
      keep <- !is.na(values)
      expect_identical(as.character(GenomicRanges::seqnames(back)), chr[keep])
      expect_identical(GenomicRanges::start(back), as.integer(start[keep]))
      expect_identical(GenomicRanges::end(back), as.integer(end[keep]))
      expect_equal(back$score, stored(values[keep], format), tolerance = 1e-15)
      if (format == "bigWig") {
        expect_identical(as.double(GenomeInfoDb::seqlengths(back)[set@chr_names]),
                         set@chr_lengths)
      }
      unlink(file)
    }
  }
})

test_that("windows that touch or leave gaps are written as they are", {
  f <- track_fixture()
  for (geometry in list(c(width = 500, step = 500), c(width = 300, step = 700))) {
    p <- suppressWarnings(window_profile(f$s1, f$s2, width = geometry[["width"]],
                                         step = geometry[["step"]], progress = FALSE))
    for (ext in c(".bw", ".bedGraph.gz")) {
      file <- tempfile(fileext = ext)
      export_track(p, file, what = "ratio", set = f$s1)
      back <- rtracklayer::import(file)
      expect_identical(as.character(GenomicRanges::seqnames(back)), f$s1@chr_names[p[, "chr"]])
      expect_identical(as.double(GenomicRanges::start(back)), p[, "start"])
      expect_identical(as.double(GenomicRanges::end(back)), p[, "stop"])
      expect_equal(back$score, stored(p[, "ratio"], if (ext == ".bw") "bigWig" else "bedGraph"),
                   tolerance = 1e-15)
      unlink(file)
    }
  }
})

test_that("overlapping windows carry their values on their central bases", {
  f <- track_fixture()
  lens <- stats::setNames(f$s1@chr_lengths, f$s1@chr_names)
  for (geometry in list(c(width = 1000, step = 200), c(width = 700, step = 200),
                        c(width = 500, step = 100))) {
    width <- geometry[["width"]]
    step <- geometry[["step"]]
    p <- suppressWarnings(window_profile(f$s1, f$s2, width = width, step = step,
                                         progress = FALSE))
    p[c(4, 17), "norm1"] <- NA
    # Each base takes the value of the window whose nominal centre lies nearest.
    nearest <- lapply(seq_along(lens), function(j) {
      rows <- which(p[, "chr"] == j)
      centre <- p[rows, "start"] + (width - 1) / 2
      base <- seq_len(lens[[j]])
      rows[max.col(-abs(outer(base, centre, "-")), ties.method = "first")]
    })
    want <- lapply(nearest, function(rows) p[rows, "norm1"])
    for (format in c("bigWig", "bedGraph")) {
      file <- tempfile(fileext = if (format == "bigWig") ".bw" else ".bedGraph")
      export_track(p, file, what = "norm1", set = f$s1)
      back <- rtracklayer::import(file, format = format)
      got <- per_base(back, lens)
      for (j in seq_along(lens)) {
        expect_equal(got[[j]], stored(want[[j]], format), tolerance = 1e-15)
      }
      # No base is written twice.
      expect_identical(sum(GenomicRanges::width(back)),
                       sum(vapply(got, function(v) sum(!is.na(v)), 1L)))
      # Some of the windows alone, the first and last of a chromosome among
      # those left out, are written as they are in the whole track.
      gone <- c(1, 18, 19, which(p[, "chr"] == 2)[c(1, sum(p[, "chr"] == 2))])
      export_track(p[-gone, ], file, what = "norm1", set = f$s1)
      alone <- per_base(rtracklayer::import(file, format = format), lens)
      for (j in seq_along(lens)) {
        expect_equal(alone[[j]], ifelse(nearest[[j]] %in% gone, NA, got[[j]]), tolerance = 1e-15)
      }
      unlink(file)
    }
  }
})

test_that("overlapping intervals that are not windows are kept in a bedGraph or refused", {
  f <- track_fixture()
  regions <- data.frame(chr = c("chrA", "chrA", "chrB", "chrA", "chrC"),
                        start = c(101, 201, 1, 1501, 1),
                        stop = c(900, 400, 600, 1800, 500))
  p <- suppressWarnings(roi_profile(f$s1, f$s2, regions = regions, progress = FALSE))
  p <- as.data.frame(p)
  p$chr <- regions$chr
  p$raw1[5] <- NA
  file <- tempfile(fileext = ".bedGraph")
  export_track(p, file, what = "raw1", overlap = "keep")
  back <- rtracklayer::import(file)
  order <- c(1, 2, 4, 3)
  expect_identical(as.character(GenomicRanges::seqnames(back)), regions$chr[order])
  expect_identical(as.double(GenomicRanges::start(back)), regions$start[order])
  expect_identical(as.double(GenomicRanges::end(back)), regions$stop[order])
  expect_equal(back$score, stored(p$raw1[order], "bedGraph"), tolerance = 1e-15)

  cases <- list(
    list(quote(export_track(p, tempfile(fileext = ".bw"), "raw1", f$s1)),
         "not windows of one width at one step.*bigWig cannot hold them"),
    list(quote(export_track(p, tempfile(fileext = ".bedGraph"), "raw1")),
         "use overlap = \"keep\""),
    list(quote(export_track(p, tempfile(fileext = ".bw"), "raw1", f$s1, overlap = "keep")),
         "overlap = \"keep\" is only\\s+for bedGraph"),
    list(quote(export_track(p, tempfile(fileext = ".bedGraph"), "raw1", overlap = "error")),
         "the intervals overlap"),
    list(quote(export_track(p[3, ], tempfile(fileext = ".bw"), "raw1")),
         "lengths of chrB are\\s+not known: pass the genome set")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("the format follows the extension or the argument; bad arguments are refused", {
  f <- track_fixture()
  p <- suppressWarnings(window_profile(f$s1, f$s2, width = 500, progress = FALSE))
  file <- tempfile(fileext = ".track")
  export_track(f$s1, file, format = "bedgraph")
  expect_match(readLines(file, 1), "^chrA\t0\t100\t")
  export_track(f$s1, file, format = "bigWig")
  expect_identical(readBin(file, "raw", 4), as.raw(c(0x26, 0xfc, 0x8f, 0x88)))
  gr <- as_granges(p, f$s1)
  gr$level <- gr$norm1 * 2
  bg <- tempfile(fileext = ".bg")
  export_track(gr, bg, what = "level")
  expect_equal(rtracklayer::import(bg, format = "bedGraph")$score,
               stored(p[, "norm1"] * 2, "bedGraph"), tolerance = 1e-15)
  file <- tempfile(fileext = ".bedGraph")
  cases <- list(
    list(quote(export_track(f$s1, tempfile(fileext = ".txt"))), "cannot tell the track format"),
    list(quote(export_track(f$s1, file, format = "wig")), "`format` must be \"bigWig\" or \"bedGraph\""),
    list(quote(export_track(f$s1, NA)), "`file` must be the path of the track"),
    list(quote(export_track(f$s1, file, what = "counts")), "`what` must be one of \"normalised\", \"raw\", \"cf\""),
    list(quote(export_track(p, file, set = f$s1)), "`what` must name the column to write"),
    list(quote(export_track(p, file, what = "pval", set = f$s1)), "`what` must name a column of `x`"),
    list(quote(export_track(p, file, what = "norm1")), "pass that set as `set`"),
    list(quote(export_track(1:3, file, what = "norm1")), "`x` must be a genome_set, a profile or a GRanges"),
    list(quote(export_track(f$s1, file, overlap = "merge")), "`overlap` must be one of"),
    list(quote(export_track(p[is.na(p[, "norm2"]), ], tempfile(fileext = ".bw"), "norm1", f$s1)),
         "there is no value to write")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  # No value at all: an empty bedGraph, which reads back as no intervals.
  empty <- f$s1
  empty@genome_norm[] <- NA
  export_track(empty, file)
  expect_identical(length(rtracklayer::import(file, format = "bedGraph")), 0L)
  unlink(c(file, bg))
})
