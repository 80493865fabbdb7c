# export_track: genome set series and profile columns as bedGraph and bigWig,
# read back through rtracklayer and pyBigWig, and compared byte for byte with
# the bedGraph files rtracklayer writes.

skip_if_not_installed("rtracklayer")
# The number text follows R's long double arithmetic, which valgrind does not
# compute as the processor does; the writers' memory is checked by the
# sanitizer run.
skip_if(under_valgrind(), "valgrind does not compute long doubles as the processor does")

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
      # Named chromosomes without lengths end with their last windows, which
      # reach their ends; rows in any order within a chromosome are written in
      # the genome's (the chromosomes come in their order of appearance).
      if (format == "bedGraph") {
        named <- as.data.frame(p)
        named$chr <- f$s1@chr_names[p[, "chr"]]
        by_chr <- split(seq_len(nrow(named)), named$chr)[f$s1@chr_names]
        rows <- unlist(lapply(by_chr, function(i) i[sample.int(length(i))]))
        shuffled <- tempfile(fileext = ".bedGraph")
        export_track(named[rows, ], shuffled, what = "norm1")
        expect_identical(readLines(shuffled), readLines(file))
        unlink(shuffled)
      }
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
  # A table's strands and other columns, of any kind, leave the track as it is;
  # a strand a GRanges cannot hold is still refused.
  named <- p
  named$name <- paste0("region", seq_len(nrow(p)))
  named$strand <- c("+", "-", "*", "+", "-")
  again <- tempfile(fileext = ".bedGraph")
  export_track(named, again, what = "raw1", overlap = "keep")
  expect_identical(readLines(again), readLines(file))
  named$strand[2] <- "x"
  expect_error(export_track(named, again, what = "raw1", overlap = "keep"),
               "`x\\$strand` must hold")
  unlink(again)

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

# Values whose text is where R's rule turns: integers, powers of ten on both
# sides of the switch to scientific notation, values that round up to a power
# of ten at 15 digits, the two signed zeros, infinities, subnormals.
edge_values <- function(n) {
  set.seed(11)
  edges <- c(1e5, 0.1, 1e-20, -1, 3, -0, 0, 1e15, 1e16, 1e22, 1e23, 1/3, -2/3, 1e-300, 1e300,
             1.5e-310, 5e-324, Inf, -Inf, 99999.99999999999, 9999999999999999, 0.1 + 0.2,
             .Machine$double.xmax, 123456789012345678, 1 - 1e-16, 7.99611511174589e-11,
             5.2735195425339e-11, 2^-1074, -2^1023)
  x <- c(edges, stats::rnorm(n) * 10^sample(-30:30, n, TRUE), stats::rpois(n, 20) / 7,
         round(stats::runif(n), sample(0:17, n, TRUE)),
         stats::rnorm(n) * 10^sample(-320:300, n, TRUE))
  x[sample.int(length(x), length(x) %/% 20)] <- NA
  x
}

# A set of about 4500 bins of 50 bases whose normalised series holds
# `values` (recycled), and the same bins as a GRanges for rtracklayer.
edge_set <- function(values) {
  lens <- c(chr1 = 100003, chr2 = 80000, chrM = 16571, chrUn_x = 30049)
  nb <- sum(ceiling(lens / 50))
  norm <- rep_len(values, nb)
  set <- genome_set(50, lens, stats::rpois(nb, 5), norm)
  bins <- ceiling(lens / 50)
  start <- unlist(lapply(bins, function(b) (seq_len(b) - 1) * 50 + 1))
  gr <- GenomicRanges::GRanges(
    S4Vectors::Rle(factor(names(lens), levels = names(lens)), bins),
    IRanges::IRanges(start, pmin(start + 49, rep(lens, bins))),
    seqinfo = GenomeInfoDb::Seqinfo(names(lens), lens))
  gr$score <- norm
  list(set = set, gr = gr[!is.na(norm)])
}

same_bytes <- function(a, b) {
  identical(readBin(a, "raw", file.size(a)), readBin(b, "raw", file.size(b)))
}

gz_text <- function(file) {
  con <- gzfile(file, "rb")
  on.exit(close(con))
  out <- raw()
  while (length(chunk <- readBin(con, "raw", 1e6))) out <- c(out, chunk)
  out
}

test_that("bedGraph text is byte for byte the file rtracklayer writes", {
  e <- edge_set(edge_values(1500))
  ours <- tempfile(fileext = ".bedGraph")
  theirs <- tempfile(fileext = ".bedGraph")
  for (threads in c(1, 4)) {
    old <- tolvar_threads(threads)
    export_track(e$set, ours)
    tolvar_threads(old)
    rtracklayer::export(e$gr, theirs, format = "bedGraph")
    expect_true(same_bytes(ours, theirs))
  }
  # The .gz file holds the same text, and reads back through rtracklayer.
  gz <- tempfile(fileext = ".bedGraph.gz")
  export_track(e$set, gz)
  expect_identical(gz_text(gz), readBin(theirs, "raw", file.size(theirs)))
  expect_identical(length(rtracklayer::import(gz, format = "bedGraph")), length(e$gr))

  # Overlapping windows on their central bases, and a GRanges with its own
  # column, against the ranges the R code builds handed to rtracklayer.
  f <- track_fixture()
  p <- suppressWarnings(window_profile(f$s1, f$s2, width = 700, step = 200, progress = FALSE))
  p[c(4, 17), "norm1"] <- NA
  # The central pieces by the help page's rule: 200 bases from 250 bases into
  # a window, from base 1 for the first, to the chromosome's end for the last.
  lens <- f$s1@chr_lengths
  chr_end <- lens[p[, "chr"]]
  s <- p[, "start"]
  piece_start <- ifelse(s == 1, 1, s + 250)
  piece_end <- ifelse(s + 200 + 250 > chr_end, chr_end, pmin(s + 250 + 199, chr_end))
  keep <- piece_start <= chr_end & !is.na(p[, "norm1"])
  gr <- GenomicRanges::GRanges(factor(f$s1@chr_names[p[keep, "chr"]], levels = f$s1@chr_names),
                               IRanges::IRanges(piece_start[keep], piece_end[keep]),
                               seqinfo = GenomeInfoDb::Seqinfo(f$s1@chr_names, lens))
  gr$score <- p[keep, "norm1"]
  rtracklayer::export(gr, theirs, format = "bedGraph")
  export_track(p, ours, what = "norm1", set = f$s1)
  expect_true(same_bytes(ours, theirs))
  g <- as_granges(p, f$s1)
  g$level <- g$ratio * 1e-7
  export_track(g, ours, what = "level", overlap = "keep")
  g$score <- g$level
  rtracklayer::export(g[!is.na(g$score), "score"], theirs, format = "bedGraph")
  expect_true(same_bytes(ours, theirs))
  unlink(c(ours, theirs, gz))
})

# pyBigWig, when Debian's python3-pybigwig is there: the chromosomes of a
# bigWig and every interval, as a table (NULL without pyBigWig).
pybigwig_intervals <- function(file) {
  exe <- NULL
  for (py in Filter(nzchar, c("/usr/bin/python3", Sys.which("python3")))) {
    if (suppressWarnings(system2(py, c("-c", shQuote("import pyBigWig")), stdout = FALSE,
                                 stderr = FALSE)) == 0) {
      exe <- py
      break
    }
  }
  if (is.null(exe)) return(NULL)
  code <- paste(
    "import pyBigWig, sys",
    "b = pyBigWig.open(sys.argv[1])",
    "for c, n in b.chroms().items():",
    "    for s, e, v in b.intervals(c):",
    "        print(c, n, s, e, repr(v), sep='\\t')",
    sep = "\n")
  script <- tempfile(fileext = ".py")
  on.exit(unlink(script))
  writeLines(code, script)
  lines <- system2(exe, c(script, file), stdout = TRUE)
  utils::read.table(text = lines, sep = "\t", col.names = c("chr", "length", "start", "end", "value"),
                    colClasses = c("character", "numeric", "numeric", "numeric", "numeric"))
}

test_that("bigWig values read back as from rtracklayer's file, through rtracklayer and pyBigWig", {
  e <- edge_set(edge_values(300))
  # libBigWig and rtracklayer's writer both keep single floats; values past
  # the float range would be infinite in both, but their summaries differ.
  e$set@genome_norm[abs(e$set@genome_norm) > 1e30] <- 0.5
  e$gr$score[abs(e$gr$score) > 1e30] <- 0.5
  # A chromosome without a value is left out of the file's list, as
  # rtracklayer leaves it out.
  e$set@genome_norm[which(rep(e$set@chr_names, ceiling(e$set@chr_lengths / 50)) == "chrM")] <- NA
  e$gr <- e$gr[GenomicRanges::seqnames(e$gr) != "chrM"]
  ours <- tempfile(fileext = ".bw")
  theirs <- tempfile(fileext = ".bw")
  export_track(e$set, ours)
  rtracklayer::export(e$gr, theirs)
  a <- rtracklayer::import(ours)
  b <- rtracklayer::import(theirs)
  expect_identical(GenomicRanges::granges(a), GenomicRanges::granges(b))
  expect_identical(a$score, b$score)
  expect_identical(GenomeInfoDb::seqinfo(a), GenomeInfoDb::seqinfo(b))
  # pyBigWig reads the same intervals and single floats from our file (it
  # cannot read rtracklayer's file of these values: it fails on it).
  py <- pybigwig_intervals(ours)
  if (!is.null(py)) {
    expect_identical(py$chr, as.character(GenomicRanges::seqnames(e$gr)))
    expect_identical(py$length, as.double(GenomeInfoDb::seqlengths(e$gr)[py$chr]))
    expect_identical(py$start, GenomicRanges::start(e$gr) - 1)
    expect_identical(py$end, as.double(GenomicRanges::end(e$gr)))
    expect_identical(py$value, stored(e$gr$score, "bigWig"))
  }
  unlink(c(ours, theirs))
})

test_that("a failed export leaves the old file whole and says which file failed", {
  f <- track_fixture()
  big <- f$s1
  dir <- tempfile("tracks")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  set_file <- file.path(dir, "set.rds")
  lens <- c(chr1 = 5e6, chr2 = 3e6)
  nb <- sum(ceiling(lens / 50))
  saveRDS(genome_set(50, lens, stats::rpois(nb, 5), stats::runif(nb)), set_file)
  # A file-size limit of 256 kB in a child process, which ignores the signal
  # so that the writes themselves fail, as on a full disk.
  for (name in c("old.bedGraph", "old.bedGraph.gz", "old.bw")) {
    target <- file.path(dir, name)
    writeLines("the old track", target)
    script <- file.path(dir, "child.R")
    writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
                 "suppressPackageStartupMessages(library(TOLVAR))",
                 sprintf("export_track(readRDS(%s), %s)", deparse(set_file), deparse(target))),
               script)
    cmd <- sprintf("trap '' XFSZ; ulimit -f 256; exec %s %s 2>&1",
                   shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
    out <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE))
    expect_false(is.null(attr(out, "status")))
    expect_match(paste(out, collapse = " "), "export_track: cannot write .*old\\.b.*too large")
    expect_identical(readLines(target), "the old track")
    expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                    c("set.rds", "child.R", name))
    unlink(target)
  }

  # Targets that are not track files are refused and left as they are.
  fifo <- file.path(dir, "pipe.bedGraph")
  if (system2("mkfifo", fifo) == 0) {
    expect_error(export_track(f$s1, fifo), "export_track: `file` .*pipe.bedGraph\" is a FIFO")
    expect_identical(system2("test", c("-p", fifo)), 0L)
    unlink(fifo)
  }
  folder <- file.path(dir, "folder.bw")
  dir.create(folder)
  expect_error(export_track(f$s1, folder), "export_track: `file` is a folder")
  expect_true(dir.exists(folder))
  if (identical(unname(Sys.info()[["effective_user"]]), "root") && file.exists("/dev/full")) {
    expect_error(export_track(f$s1, "/dev/full", format = "bedGraph"), "is a device")
    expect_identical(system2("test", c("-c", "/dev/full")), 0L)
  }
  expect_error(export_track(f$s1, file.path(dir, "no", "such", "x.bw")),
               "export_track: the folder of `file` does not exist: .*no/such")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("set.rds", "child.R", "folder.bw"))
  # A profile without its set is refused before anything is loaded or built.
  p <- suppressWarnings(window_profile(f$s1, f$s2, width = 500, progress = FALSE))
  expect_error(export_track(p, file.path(dir, "x.bw"), what = "norm1"), "pass that set as `set`")
  expect_error(export_track(p, file.path(dir, "x.bw"), what = "pval", set = f$s1),
               "`what` must name a column of `x`")
})

test_that("a bigWig of many blocks is found through its index, on any number of threads", {
  # 400000 bins: 391 blocks of 1024 items, so the index has two levels.
  lens <- c(chr1 = 15e6, chr2 = 5e6)
  nb <- sum(ceiling(lens / 50))
  set.seed(5)
  set <- genome_set(50, lens, stats::rpois(nb, 5), stats::rgamma(nb, 2))
  set@genome_norm[sample.int(nb, 5000)] <- NA
  files <- c(tempfile(fileext = ".bw"), tempfile(fileext = ".bw"))
  for (k in 1:2) {
    old <- tolvar_threads(c(1, 6)[k])
    export_track(set, files[k])
    tolvar_threads(old)
  }
  expect_true(same_bytes(files[1], files[2]))
  chr <- rep(names(lens), ceiling(lens / 50))
  start <- unname(unlist(lapply(ceiling(lens / 50), function(b) (seq_len(b) - 1) * 50 + 1)))
  for (q in list(c("chr1", 7654301, 7664300), c("chr2", 1, 2000), c("chr2", 4990001, 5e6))) {
    which <- GenomicRanges::GRanges(q[1], IRanges::IRanges(as.numeric(q[2]), as.numeric(q[3])))
    got <- rtracklayer::import(files[1], which = which)
    want <- which(chr == q[1] & start >= as.numeric(q[2]) & start <= as.numeric(q[3]) &
                    !is.na(set@genome_norm))
    expect_identical(as.double(GenomicRanges::start(got)), start[want])
    expect_identical(got$score, stored(set@genome_norm[want], "bigWig"))
  }
  # The zoom levels summarise the values: the mean over a chromosome as
  # rtracklayer reads it from them is the mean of the stored values, weighted
  # by the bases each covers.
  means <- rtracklayer::summary(rtracklayer::BigWigFile(files[1]),
                                GenomicRanges::GRanges(names(lens), IRanges::IRanges(1, lens)),
                                type = "mean")
  for (j in seq_along(lens)) {
    on <- which(chr == names(lens)[j] & !is.na(set@genome_norm))
    v <- stored(set@genome_norm[on], "bigWig")
    expect_equal(means[[j]]$score, mean(v), tolerance = 1e-5)
  }
  unlink(files)
})

test_that("the writer's routine refuses calls that would read out of bounds or write a broken file", {
  out <- tempfile(fileext = ".bw")
  call <- function(format = 2L, names = c("a", "b"), lengths = c(1000, 500), bin = 0,
                   chr = c(1L, 1L, 2L), start = c(1, 101, 1), end = c(100, 200, 50),
                   value = c(1, 2, 3)) {
    .Call("track_export", out, format, FALSE, names, lengths, bin, chr, start, end, value, 1L,
          PACKAGE = "TOLVAR")
  }
  expect_identical(call(), out)
  expect_identical(rtracklayer::import(out)$score, c(1, 2, 3))
  cases <- list(
    list(quote(call(chr = c(1L, 3L, 2L))), "`chr` must hold positions"),
    list(quote(call(chr = c(1L, NA, 2L))), "`chr` must hold positions"),
    list(quote(call(start = c(1, 101.5, 1))), "row 2 has coordinates"),
    list(quote(call(start = c(0, 101, 1))), "row 1 has coordinates"),
    list(quote(call(end = c(100, 99, 50))), "row 2 has coordinates"),
    list(quote(call(start = c(1, 51, 1))), "must be sorted and must not overlap"),
    list(quote(call(chr = c(1L, 2L, 1L), start = c(1, 1, 201), end = c(100, 50, 300))),
         "sorted by chromosome"),
    list(quote(call(end = c(100, 1200, 50))), "row 2 ends past its chromosome"),
    list(quote(call(lengths = c(1000, NA))), "needs every chromosome's length"),
    list(quote(call(names = c("a", NA))), "`chr_names` must not hold NA"),
    list(quote(call(value = c(NA, NaN, NA))), "there is no value to write"),
    list(quote(call(chr = 1L)), "`chr`"),
    list(quote(call(bin = 100, value = runif(14))), "`value`"),
    list(quote(call(bin = -1)), "`bin_size`"),
    list(quote(call(format = 3L)), "`format` must be 1"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  unlink(out)
})

# A profile matrix is written from its columns in place; the same windows as a
# data frame go through ranges built in R. Both must give the same file, byte
# for byte, bgzip blocks included: with more than 65536 lines the blocks of
# the .gz fall after the same lines even though windows left out (NA values,
# pieces past a chromosome's end) sit among the rows.
test_that("a profile matrix gives the file its data frame gives", {
  set.seed(21)
  lens <- c(chrA = 1000001, chrB = 13, chrC = 420050)
  nb <- sum(ceiling(lens / 10))
  s1 <- genome_set(10, lens, stats::rpois(nb, 5), stats::rnorm(nb))
  s2 <- genome_set(10, lens, stats::rpois(nb, 6), stats::rnorm(nb))
  as_frame <- function(p) {
    d <- as.data.frame(p)
    d$chr <- s1@chr_names[p[, "chr"]]
    d
  }
  # The ranges are made for the data frame alone.
  seen <- count_calls("track_ranges")
  on.exit(untrace_calls("track_ranges"))
  write_both <- function(p, ext, ..., frame = as_frame(p)) {
    a <- tempfile(fileext = ext)
    b <- tempfile(fileext = ext)
    on.exit(unlink(c(a, b)))
    before <- seen$n
    export_track(p, a, set = s1, ...)
    in_place <- seen$n == before
    export_track(frame, b, set = s1, ...)
    in_place && seen$n == before + 1 && same_bytes(a, b)
  }
  geometries <- list(c(width = 40, step = 20), c(width = 30, step = 20),
                     c(width = 20, step = 20), c(width = 10, step = 30))
  for (k in seq_along(geometries)) {
    geometry <- geometries[[k]]
    p <- suppressWarnings(window_profile(s1, s2, width = geometry[["width"]],
                                         step = geometry[["step"]], progress = FALSE))
    # Past the first geometry, the windows of chrA's end and of the other
    # chromosomes do.
    if (k > 1) p <- p[p[, "chr"] != 1 | p[, "start"] > 9e5, ]
    p[sample(nrow(p), 2000), "norm1"] <- NA
    p[p[, "chr"] == 2, "norm1"] <- NA
    frame <- as_frame(p)
    for (threads in if (k == 1) c(1, 4) else 4) {
      old <- tolvar_threads(threads)
      for (ext in c(".bedGraph", ".bedGraph.gz", ".bw")) {
        expect_true(write_both(p, ext, what = "norm1", frame = frame), info = paste(geometry, ext))
      }
      tolvar_threads(old)
    }
    expect_true(write_both(p, ".bedGraph", what = "ratio", overlap = "keep", frame = frame))
    some <- p[sort(sample(nrow(p), 5000)), ]
    expect_true(write_both(some, ".bw", what = "norm2"))
    expect_true(write_both(some, ".bedGraph", what = "p_test_a"))
  }
  p[, "norm2"] <- NA
  for (table in list(p, as_frame(p))) {
    expect_error(export_track(table, tempfile(fileext = ".bw"), what = "norm2", set = s1),
                 "^export_track: there is no value to write")
  }
  # Rows out of genome order, or that a GRanges cannot hold, are left to the
  # general path: the track is that of the rows in order.
  p <- window_profile(s1, s2, width = 40, step = 20, progress = FALSE)
  a <- tempfile(fileext = ".bedGraph")
  b <- tempfile(fileext = ".bedGraph")
  export_track(p, a, what = "norm1", set = s1)
  before <- seen$n
  export_track(p[c(nrow(p):30001, 1:30000), ], b, what = "norm1", set = s1)
  expect_identical(seen$n, before + 1)
  expect_true(same_bytes(a, b))
  broken <- p
  broken[7, "start"] <- NA
  export_track(broken, b, what = "norm1", set = s1)
  expect_identical(length(readLines(b)), length(readLines(a)) - 1L)
  expect_error(export_track(p, a, what = "norm1", set = s1, overlap = "error"),
               "^export_track: the intervals overlap; overlap = \"centre\"")
  uneven <- p[-(5:6), ]
  uneven[9, "stop"] <- uneven[9, "stop"] - 3
  expect_error(export_track(uneven, a, what = "norm1", set = s1),
               "are not windows of one width at one step")
  unlink(c(a, b))
})

test_that("the in-place writer refuses calls that would read out of bounds or write a broken file", {
  out <- tempfile(fileext = ".bw")
  table <- cbind(chr = c(1, 1, 2), start = c(1, 101, 1), stop = c(100, 200, 50), v = c(1, 2, 3))
  call <- function(format = 2L, names = c("a", "b"), lengths = c(1000, 500), x = table,
                   columns = 0:3, step = 0, offset = 0) {
    .Call("track_export_table", out, format, FALSE, names, lengths, x, columns, step, offset, 1L,
          NULL, PACKAGE = "TOLVAR")
  }
  expect_identical(call(), out)
  expect_identical(rtracklayer::import(out)$score, c(1, 2, 3))
  # A bigWig without a value is left to the caller to refuse.
  kept <- readBin(out, "raw", file.size(out))
  expect_null(call(x = cbind(table[, 1:3], v = NA)))
  expect_identical(readBin(out, "raw", file.size(out)), kept)
  edit <- function(row, col, value) {
    table[row, col] <- value
    table
  }
  cases <- list(
    list(quote(call(x = edit(2, 1, 3))), "`chr` must hold positions"),
    list(quote(call(x = edit(2, 1, NA))), "`chr` must hold positions"),
    list(quote(call(x = edit(2, 2, 101.5))), "row 2 has coordinates"),
    list(quote(call(x = edit(1, 2, 0))), "row 1 has coordinates"),
    list(quote(call(x = edit(2, 3, 99))), "row 2 has coordinates"),
    list(quote(call(x = edit(2, 2, 51))), "must be sorted and must not overlap"),
    list(quote(call(x = edit(3, 1, 1)[c(1, 3, 2), ])), "must be sorted and must not overlap"),
    list(quote(call(x = edit(2, 3, 1200))), "row 2 ends past its chromosome"),
    list(quote(call(columns = c(0:2, 4L))), "`columns` must hold columns"),
    list(quote(call(columns = 0:2)), "`columns`"),
    list(quote(call(x = as.vector(table))), "`table` must be a double matrix"),
    list(quote(call(step = -1)), "`step` and `offset`"),
    list(quote(call(lengths = c(1000, NA))), "needs every chromosome's length"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  # Central pieces: the window at base 1 reaches back to it, the last one of
  # a chromosome forward to its end, and none starts past it.
  windows <- cbind(chr = c(1, 1, 1, 1), start = c(1, 101, 201, 301), stop = c(200, 300, 400, 350),
                   v = c(1, 2, 3, 4))
  expect_identical(call(lengths = c(350, 10), x = windows, step = 100, offset = 50), out)
  back <- rtracklayer::import(out)
  expect_identical(GenomicRanges::start(back), c(1L, 151L, 251L))
  expect_identical(GenomicRanges::end(back), c(150L, 250L, 350L))
  expect_identical(back$score, c(1, 2, 3))
  unlink(out)
})

# Regions as differential_regions() returns them, made by hand: `n` regions
# of 1 kb on two chromosomes and their windows of 150 every 50.
hand_regions <- function(n = 60) {
  si <- GenomeInfoDb::Seqinfo(c("chr1", "chr2"), c(2e6, 1e6))
  chr <- rep(c("chr1", "chr2"), length.out = n)
  start <- (seq_len(n) - 1) %/% 2 * 3000 + 1
  gr <- GenomicRanges::GRanges(chr, IRanges::IRanges(start, width = 1000), seqinfo = si)
  gr$FDR <- c(0, 10^-(seq_len(n - 1) %% 7))
  gr$direction <- rep(c("up", "down", "mixed", "up"), length.out = n)
  ws <- unlist(lapply(start, function(s) seq(s, s + 850, by = 50)))
  w <- GenomicRanges::GRanges(rep(chr, each = 18), IRanges::IRanges(ws, width = 150), seqinfo = si)
  w$logFC <- stats::rnorm(length(w))
  w$FDR <- stats::runif(length(w))
  S4Vectors::metadata(gr)$windows <- w
  gr
}

test_that("export_regions writes BED files as rtracklayer does and tracks named for what they hold", {
  set.seed(41)
  regions <- hand_regions()
  dir <- tempfile("regions")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  files <- export_regions(regions, file.path(dir, "r"), fdr = 0.01, format = "bedGraph")
  expect_identical(names(files), c("up", "down", "mixed", "logFC", "minuslog10FDR"))
  expect_identical(basename(files), c("r_up.bed", "r_down.bed", "r_mixed.bed", "r_logFC.bedGraph",
                                      "r_minuslog10FDR.bedGraph"))
  for (d in c("up", "down", "mixed")) {
    sel <- which(regions$FDR <= 0.01 & regions$direction == d)
    gr <- GenomicRanges::granges(regions)[sel]
    gr$name <- paste0("region", sel)
    gr$score <- pmin(1000, round(-10 * log10(pmax(regions$FDR[sel], 1e-300))))
    theirs <- file.path(dir, paste0("theirs_", d, ".bed"))
    rtracklayer::export(gr, theirs, format = "BED")
    expect_identical(readBin(files[[d]], "raw", 1e6), readBin(theirs, "raw", 1e6), info = d)
  }
  w <- S4Vectors::metadata(regions)$windows
  fdr <- rtracklayer::import(files[["minuslog10FDR"]])
  at <- GenomicRanges::findOverlaps(GenomicRanges::GRanges(GenomicRanges::seqnames(w),
                                                           IRanges::IRanges(GenomicRanges::start(w) + 50, width = 1)), fdr)
  expect_equal(fdr$score[S4Vectors::subjectHits(at)], -log10(w$FDR)[S4Vectors::queryHits(at)], tolerance = 1e-12)
  # Nothing is left beside the files.
  expect_length(list.files(dir, pattern = "^\\.", all.files = TRUE, no.. = TRUE), 0)
})

test_that("a writer that fails keeps the old files, names itself and the file, leaves nothing open", {
  skip_if(.Platform$OS.type == "windows")
  set.seed(42)
  dir <- tempfile("writers")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  saveRDS(hand_regions(600), regions_file <- file.path(dir, "regions.rds"))
  prefix <- file.path(dir, "r")
  targets <- paste0(prefix, c("_up.bed", "_down.bed", "_mixed.bed", "_logFC.bw", "_minuslog10FDR.bw"))
  for (t in targets) writeLines("the old file", t)
  # A file-size limit of 8 kB in a child process that ignores the signal, so
  # that the writes themselves fail as on a full disk: the first BED file
  # fails, every file stays as it was, and no connection is left open.
  script <- file.path(dir, "child.R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(TOLVAR))",
               sprintf("x <- readRDS(%s)", deparse(regions_file)),
               sprintf("r <- tryCatch(export_regions(x, %s, fdr = 1), error = conditionMessage)", deparse(prefix)),
               "writeLines(r)",
               "cat('open connections:', nrow(showConnections()), '\\n')"),
             script)
  cmd <- sprintf("trap '' XFSZ; ulimit -f 8; exec %s %s 2>&1",
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  out <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE))
  expect_match(out[1], "^export_regions: cannot write \"[^\"]*r_up\\.bed\": ")
  expect_identical(out[length(out)], "open connections: 0 ")
  for (t in targets) expect_identical(readLines(t), "the old file", info = t)
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("regions.rds", "child.R", basename(targets)))
  # A folder where a file goes is refused before anything is written.
  unlink(targets[2])
  dir.create(targets[2])
  expect_error(export_regions(readRDS(regions_file), prefix),
               "export_regions: \"[^\"]*r_down.bed\" is a folder, not a file to write")
  expect_identical(readLines(targets[1]), "the old file")
})

test_that("a target name of up to 255 bytes is written", {
  f <- track_fixture()
  dir <- tempfile("long")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  for (n in c(248, 255)) {
    for (ext in c(".bw", ".bedGraph")) {
      name <- paste0(strrep("t", n - nchar(ext)), ext)
      expect_identical(nchar(name, "bytes"), as.integer(n))
      path <- export_track(f$s1, file.path(dir, name))
      expect_identical(basename(path), name)
      expect_gt(length(rtracklayer::import(path)), 0)
    }
  }
  # export_regions' names are as long as its prefix allows.
  set.seed(43)
  prefix <- file.path(dir, strrep("r", 255 - nchar("_minuslog10FDR.bw")))
  files <- export_regions(hand_regions(), prefix)
  expect_true(all(file.exists(files)))
  expect_identical(max(nchar(basename(files), "bytes")), 255L)
})

test_that("a profile's -1 of a division by zero is a gap, and p-values go as -log10 on request", {
  set.seed(44)
  lens <- c(chrA = 20000, chrB = 7000)
  nb <- sum(ceiling(lens / 10))
  raw2 <- stats::rpois(nb, 3)
  raw2[c(101:400, 2101:2300)] <- 0
  s1 <- genome_set(10, lens, stats::rpois(nb, 5), stats::runif(nb))
  s2 <- genome_set(10, lens, raw2, raw2 / 3)
  p <- suppressWarnings(window_profile(s1, s2, width = 400, step = 200, values = "raw", progress = FALSE))
  expect_true(any(p[, "ratio"] == -1))
  expect_true(any(!is.na(p[, "p_test_a"])))
  frame <- as.data.frame(p)
  frame$chr <- s1@chr_names[p[, "chr"]]
  g <- as_granges(p, s1)
  dir <- tempfile("sentinel")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # The bases that the central pieces of windows with a ratio of -1 cover
  # carry no value, in every way the profile is given.
  want_gap <- function(track, column, bad) {
    cover <- GenomicRanges::GRanges(s1@chr_names[p[, "chr"]],
                                    IRanges::IRanges(p[, "start"] + 100, width = 200))
    at <- GenomicRanges::findOverlaps(cover, track)
    expect_false(any(S4Vectors::queryHits(at) %in% which(bad)), label = column)
    expect_true(all(which(!bad & !is.na(p[, column]) & p[, "start"] + 299 <= lens[p[, "chr"]]) %in%
                      S4Vectors::queryHits(at)), label = column)
  }
  for (column in c("ratio", "norm2_cf")) {
    bad <- p[, column] == -1
    files <- file.path(dir, paste0(column, c("_m.bedGraph", "_f.bedGraph", "_g.bedGraph", "_m.bw")))
    export_track(p, files[1], what = column, set = s1)
    export_track(frame, files[2], what = column, set = s1)
    export_track(g, files[3], what = column)
    export_track(p, files[4], what = column, set = s1)
    expect_true(same_bytes(files[1], files[2]))
    expect_true(same_bytes(files[1], files[3]))
    for (f in files[c(1, 4)]) {
      track <- rtracklayer::import(f)
      expect_false(any(track$score == -1), label = f)
      want_gap(track, column, bad)
    }
  }
  # -log10 of the p-values, the smallest double standing in for 0.
  q <- p
  q[which(!is.na(q[, "p_test_a"]))[1:3], "p_test_a"] <- 0
  a <- file.path(dir, "p_m.bedGraph")
  b <- file.path(dir, "p_f.bedGraph")
  export_track(q, a, what = "p_test_a", set = s1, transform = "-log10")
  frame$p_test_a <- q[, "p_test_a"]
  export_track(frame, b, what = "p_test_a", set = s1, transform = "-log10")
  expect_true(same_bytes(a, b))
  track <- rtracklayer::import(a)
  want <- -log10(pmax(q[, "p_test_a"], .Machine$double.xmin))
  expect_true(all(track$score %in% as.double(sprintf("%.15g", want[!is.na(want)]))))
  expect_equal(max(track$score), -log10(.Machine$double.xmin))
  q[5, "p_test_a"] <- -0.5
  expect_error(export_track(q, a, what = "p_test_a", set = s1, transform = "-log10"),
               "export_track: transform = \"-log10\" needs values of at least 0, and `p_test_a` has -0.5")
  expect_error(export_track(q, a, what = "p_test_a", set = s1, transform = "log"),
               "export_track: `transform` must be one of \"none\", \"-log10\"")
})
