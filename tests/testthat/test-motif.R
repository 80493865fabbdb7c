# Motif sites from FASTA files and Biostrings sequences.

motifs <- c("CG", "GATC", "CCGG", "CHG", "CHH", "GCR", "TTAGGG", "NG", "YCGR", "ACGTN",
            "A", "CWGGNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNAT")

biostrings_sites <- function(path, motif) {
  d <- Biostrings::readDNAStringSet(path)
  # Biostrings lets a motif letter match a genome ambiguity code inside its
  # set; a site here never spans one, so they are blanked for the comparison.
  d <- Biostrings::chartr("NRYSWKMBDHV", "-----------", d)
  fwd <- Biostrings::vmatchPattern(motif, d, fixed = c(pattern = FALSE, subject = TRUE))
  rev <- Biostrings::vmatchPattern(Biostrings::reverseComplement(Biostrings::DNAString(motif)), d,
                                   fixed = c(pattern = FALSE, subject = TRUE))
  pos <- lapply(seq_along(d), function(i) {
    sort(union(IRanges::start(fwd[[i]]), IRanges::start(rev[[i]])))
  })
  data.frame(chr = rep(sub("[ \t].*", "", names(d)), lengths(pos)), pos = as.integer(unlist(pos)),
             stringsAsFactors = FALSE)
}

test_that("sites match the plain-R reference on random genomes of every compression", {
  set.seed(11)
  seqs <- list(chr1 = random_sequence(3000, ambiguous = TRUE), chrM = random_sequence(701),
               chr2 = random_sequence(1500, n_runs = 10, masked = 10))
  want <- lapply(motifs, reference_frame, seqs = seqs)
  for (compression in c("none", "gzip", "bgzip")) {
    if (compression == "bgzip") skip_if_not_installed("Rsamtools")
    path <- write_fasta(seqs, width = c(60, 1, 77), compression = compression)
    for (k in seq_along(motifs)) {
      expect_identical(motif_sites(path, motifs[k]), want[[k]],
                       info = paste(compression, motifs[k]))
    }
  }
})

test_that("sites are those of Biostrings' vmatchPattern on both strands", {
  skip_if_not_installed("Biostrings")
  set.seed(12)
  for (round in 1:3) {
    seqs <- list(random_sequence(5000, ambiguous = round == 3), random_sequence(sample(50:3000, 1)),
                 random_sequence(20, n_runs = 1))
    names(seqs) <- paste0("s", round, c("a", "b", "c"))
    path <- write_fasta(seqs, width = sample(c(1, 13, 60, 80, 5000), 3, replace = TRUE),
                        eol = if (round == 2) "\r\n" else "\n", header_extra = " some description")
    for (motif in c(motifs, tolower("cg"), "rCg")) {
      expect_identical(motif_sites(path, motif), biostrings_sites(path, toupper(motif)),
                       info = paste(round, motif))
    }
    # Without ambiguity codes the default exact match agrees for ACGT motifs.
    if (round < 3) {
      d <- Biostrings::readDNAStringSet(path)
      starts <- IRanges::start(Biostrings::vmatchPattern("CG", d))
      expect_identical(motif_sites(path)$pos, as.integer(unlist(starts, use.names = FALSE)))
    }
  }
})

test_that("state carries across buffer ends wherever they fall", {
  set.seed(13)
  seqs <- list(a = random_sequence(400), b = "", c = random_sequence(300))
  for (eol in c("\n", "\r\n")) {
    path <- write_fasta(seqs, width = c(7, 60, 1), eol = eol, header_extra = "\tx y")
    for (motif in c("CG", "GCR", "TTAGGG")) {
      want <- reference_frame(seqs, motif)
      for (chunk in c(1, 2, 3, 5, 8, 61, 4096)) {
        expect_identical(motif_sites_chunked(path, motif, chunk), want,
                         info = paste(deparse(eol), motif, chunk))
      }
    }
  }
})

test_that("a large file crosses the read buffer in the middle of sites", {
  # Small reads put buffer ends everywhere above; this one is the real size,
  # with lines of 61 bases and with lines longer than the buffers.
  skip_if(under_valgrind(), "4.5 million bases take minutes under valgrind")
  set.seed(14)
  seqs <- list(big = random_sequence(4.5e6, n_runs = 50, masked = 50), tail = random_sequence(999))
  s <- toupper(seqs$big)
  want <- list(CG = as.integer(gregexpr("(?=CG)", s, perl = TRUE)[[1]]),
               GCR = as.integer(gregexpr("(?=GC[AG]|[CT]GC)", s, perl = TRUE)[[1]]))
  for (width in c(61, 1e6)) {
    path <- write_fasta(seqs, width = width, compression = "gzip")
    for (motif in names(want)) {
      got <- motif_sites(path, motif)
      expect_identical(got$pos[got$chr == "big"], want[[motif]], info = paste(width, motif))
      expect_identical(got[got$chr == "tail", ], reference_frame(seqs["tail"], motif),
                       ignore_attr = TRUE)
    }
  }
})

test_that("FASTA layout details do not move sites", {
  set.seed(15)
  s1 <- random_sequence(300)
  s2 <- random_sequence(200)
  want <- reference_frame(list(one = s1, two = s2), "CG")
  cases <- list(
    blank_lines = paste0(">one\n", substr(s1, 1, 100), "\n\n", substr(s1, 101, 300), "\n>two\n", s2, "\n"),
    comments = paste0(";a comment\n>one\n", s1, "\n;another\n>two\n", s2),
    no_final_newline = paste0(">one\n", s1, "\n>two\n", s2),
    crlf = paste0(">one\r\n", s1, "\r\n\r\n>two desc\r\n", s2, "\r\n")
  )
  for (name in names(cases)) {
    path <- tempfile(fileext = ".fa")
    writeChar(cases[[name]], path, eos = NULL)
    expect_identical(motif_sites(path), want, info = name)
  }
})

test_that("a genome set picks, orders and checks the chromosomes", {
  set.seed(16)
  seqs <- list(chr1 = random_sequence(900), chr2 = random_sequence(400), chrX = random_sequence(650))
  path <- write_fasta(seqs)
  all <- reference_frame(seqs, "CG")
  set <- genome_set(100, c(chrX = 650, chr1 = 900), genome_raw = rep(1, 16), genome_norm = rep(1, 16))
  got <- motif_sites(path, set = set)
  want <- rbind(all[all$chr == "chrX", ], all[all$chr == "chr1", ])
  expect_identical(got, want, ignore_attr = TRUE)
  expect_identical(unique(got$chr), c("chrX", "chr1"))
  # The sites feed add_coupling() as they are.
  w <- exp(-(0:99) / 20)
  coupled <- add_coupling(set, got, weights = w, reach = 1)
  expect_equal(coupled@genome_CF, add_coupling(set, want, weights = w, reach = 1)@genome_CF)
  expect_false(isTRUE(all.equal(coupled@genome_CF, set@genome_CF)))

  missing <- genome_set(100, c(chr1 = 900, chr9 = 100), genome_raw = rep(1, 10), genome_norm = rep(1, 10))
  expect_error(motif_sites(path, set = missing), "chromosome \"chr9\" of `set` is not in `genome`")
  wrong <- genome_set(100, c(chr2 = 401), genome_raw = rep(1, 5), genome_norm = rep(1, 5))
  expect_error(motif_sites(path, set = wrong),
               "chromosome \"chr2\" has 400 bases in `genome` .* but 401 in `set`")
  expect_error(motif_sites(path, set = "chr1"), "`set` must be a genome_set")
})

test_that("a DNAStringSet gives the sites of its FASTA file", {
  skip_if_not_installed("Biostrings")
  set.seed(17)
  seqs <- list(chr1 = random_sequence(2000, ambiguous = TRUE), chr2 = random_sequence(300),
               long = random_sequence(300000, n_runs = 20, ambiguous = TRUE))
  path <- write_fasta(seqs, width = 50)
  d <- Biostrings::readDNAStringSet(path)
  for (motif in c("CG", "GCR", "NG")) {
    expect_identical(motif_sites(d, motif), motif_sites(path, motif), info = motif)
  }
  set <- genome_set(100, c(chr2 = 300, chr1 = 2000), genome_raw = rep(1, 23), genome_norm = rep(1, 23))
  expect_identical(motif_sites(d, set = set), motif_sites(path, set = set))
  expect_identical(motif_sites(d, "GCR")[motif_sites(d, "GCR")$chr == "long", ],
                   reference_frame(seqs["long"], "GCR"), ignore_attr = TRUE)
  expect_error(motif_sites(unname(d)), "`genome` must name every sequence")
})

test_that("bad arguments and bad files are R errors naming what is wrong", {
  set.seed(18)
  good <- write_fasta(list(chr1 = random_sequence(5000)), width = 60)
  gz <- write_fasta(list(chr1 = random_sequence(200000)), compression = "gzip")
  raw_gz <- readBin(gz, "raw", file.size(gz))
  truncated <- tempfile(fileext = ".fa.gz")
  writeBin(raw_gz[seq_len(length(raw_gz) %/% 2)], truncated)
  corrupt <- tempfile(fileext = ".fa.gz")
  bytes <- raw_gz
  at <- 200:600
  bytes[at] <- as.raw(sample(0:255, length(at), replace = TRUE))
  writeBin(bytes, corrupt)
  text_file <- tempfile(fileext = ".txt")
  writeLines(c("chromosome sizes", "chr1 100"), text_file)
  binary <- tempfile(fileext = ".bin")
  writeBin(as.raw(sample(0:255, 1000, replace = TRUE)), binary)
  empty <- tempfile(fileext = ".fa")
  file.create(empty)
  fasta <- function(text) {
    path <- tempfile(fileext = ".fa")
    writeChar(text, path, eos = NULL)
    path
  }
  cases <- list(
    list(good, "", "`motif` must have 1 to 64 letters"),
    list(good, "CGX", "letter 3 of \"CGX\" is \"X\""),
    list(good, "C-G", "letter 2"),
    list(good, NA_character_, "`motif` must be a single string"),
    list(good, c("CG", "GC"), "`motif` must be a single string"),
    list(good, strrep("A", 65), "1 to 64 letters"),
    list(file.path(tempdir(), "no-such.fa"), "CG", "no-such.fa\" does not exist"),
    list(tempdir(), "CG", "is a directory"),
    list(c(good, good), "CG", "`genome` must be a single file path"),
    list(42, "CG", "`genome` must be a FASTA file path, a DNAStringSet or a BSgenome"),
    list(truncated, "CG", "file \".*\": truncated"),
    list(corrupt, "CG", "file \".*\": (corrupt|truncated)"),
    list(text_file, "CG", "not FASTA: line 1 does not start with '>'"),
    list(binary, "CG", "file \".*\": "),
    list(empty, "CG", "not FASTA: no line starts with '>'"),
    list(fasta(">a\nACGT\n>a\nAC\n"), "CG", "the sequence name \"a\" appears twice"),
    list(fasta(">\nACGT\n"), "CG", "header on line 1 has no name"),
    list(fasta(">a\nACXGT\n"), "CG", "line 2 holds 'X', which is not a letter of the DNA alphabet"),
    list(fasta(">a\nAC GT\n"), "CG", "line 2 holds the byte 0x20"),
    list(fasta(paste0(">a\n", strrep("ACGT\n", 5), "AACGTTGGxA\n")), "CG", "line 7 holds 'x'"),
    list(fasta(paste0(">a\n", strrep("ACGT", 1e5), "\nAC*\n>b\nAA\n")), "CG", "line 3 holds '\\*'"),
    list(fasta(">a\nAC\rGT\n"), "CG", "line 2 holds a carriage return"),
    list(fasta(">a\nAC\n\r>b\nGT\n"), "CG", "line 3 holds a carriage return"),
    list(fasta(">a\001b\nACGT\n"), "CG", "line 1 \\(a header\\) holds the byte 0x01")
  )
  for (case in cases) {
    expect_error(motif_sites(case[[1]], case[[2]]), case[[3]], info = case[[3]])
  }
  # The file is named in every file error, and closed at once.
  expect_error(motif_sites(truncated), basename(truncated), fixed = TRUE)
  if (dir.exists("/proc/self/fd")) {
    open_before <- length(list.files("/proc/self/fd"))
    for (k in 1:20) try(motif_sites(text_file), silent = TRUE)
    expect_identical(length(list.files("/proc/self/fd")), open_before)
  }
  if (Sys.info()[["user"]] != "root") {
    locked <- tempfile(fileext = ".fa")
    file.copy(good, locked)
    Sys.chmod(locked, "000")
    expect_error(motif_sites(locked), "is not readable")
  }
  # The session goes on, and a good file still reads after the bad ones.
  expect_identical(motif_sites(good), reference_frame(list(chr1 = Biostrings_free_read(good)), "CG"))
})

test_that("reading stops at a time limit, frees what it held, and the next call works", {
  path <- tempfile(fileext = ".fa")
  writeChar(paste0(">a\n", strrep("ACGTCGNNac", 8e5), "\n"), path, eos = NULL)
  sink(nullfile())
  setTimeLimit(elapsed = 0.05, transient = TRUE)
  res <- tryCatch({
    motif_sites_chunked(path, "CG", chunk = 1)
    "finished"
  }, error = function(e) conditionMessage(e))
  setTimeLimit(elapsed = Inf)
  sink()
  expect_match(res, "time limit")
  invisible(gc())
  seqs <- list(b = random_sequence(500))
  expect_identical(motif_sites(write_fasta(seqs)), reference_frame(seqs, "CG"))
})

test_that("a BSgenome gives the sites of its FASTA file", {
  skip_if(under_valgrind(), paste("a BSgenome reaches the native code as a DNAStringSet does, one",
                                  "sequence at a time; BSgenome and rtracklayer are R code"))
  skip_if_not_installed("BSgenome")
  skip_if_not_installed("rtracklayer")
  set.seed(19)
  seqs <- list(chr1 = random_sequence(3000), chr2 = random_sequence(700), chrM = random_sequence(90))
  path <- write_fasta(seqs)
  dir <- tempfile("bsgenome-")
  dir.create(dir)
  rtracklayer::export(Biostrings::readDNAStringSet(path), file.path(dir, "single_sequences.2bit"))
  g <- BSgenome::BSgenome(organism = "Test", common_name = "Test", genome = "test1",
                          provider = "TOLVAR", provider_version = "test1", release_date = "2026",
                          release_name = "test", source_url = "none", seqnames = names(seqs),
                          mseqnames = character(0), seqs_pkgname = "none", seqs_dirpath = dir)
  for (motif in c("CG", "GCR")) {
    expect_identical(motif_sites(g, motif), motif_sites(path, motif), info = motif)
  }
  set <- genome_set(50, c(chrM = 90, chr2 = 700), genome_raw = rep(1, 16), genome_norm = rep(1, 16))
  expect_identical(motif_sites(g, set = set), motif_sites(path, set = set))
  short <- genome_set(50, c(chr2 = 650), genome_raw = rep(1, 13), genome_norm = rep(1, 13))
  expect_error(motif_sites(g, set = short), "chromosome \"chr2\" has 700 bases in `genome`")
})
