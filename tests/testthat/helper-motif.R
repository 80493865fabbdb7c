# FASTA fixtures made in code, and a plain-R reference for motif sites.

iupac_sets <- list(A = "A", C = "C", G = "G", T = "T", R = c("A", "G"), Y = c("C", "T"),
                   S = c("C", "G"), W = c("A", "T"), K = c("G", "T"), M = c("A", "C"),
                   B = c("C", "G", "T"), D = c("A", "G", "T"), H = c("A", "C", "T"),
                   V = c("A", "C", "G"), N = c("A", "C", "G", "T"))
iupac_complement <- c(A = "T", C = "G", G = "C", T = "A", R = "Y", Y = "R", S = "S", W = "W",
                      K = "M", M = "K", B = "V", D = "H", H = "D", V = "B", N = "N")

reverse_complement_motif <- function(motif) {
  letters <- rev(strsplit(toupper(motif), "")[[1]])
  paste(iupac_complement[letters], collapse = "")
}

# Every window checked letter by letter: a base matches when it is A, C, G or T
# (either case) and in the motif letter's set.
reference_sites <- function(sequence, motif) {
  s <- toupper(strsplit(sequence, "")[[1]])
  m <- length(strsplit(motif, "")[[1]])
  if (length(s) < m) return(integer())
  windows <- seq_len(length(s) - m + 1)
  hits <- function(mot) {
    letters <- strsplit(toupper(mot), "")[[1]]
    ok <- rep(TRUE, length(windows))
    for (j in seq_len(m)) ok <- ok & s[windows + j - 1] %in% iupac_sets[[letters[j]]]
    windows[ok]
  }
  sort(union(hits(motif), hits(reverse_complement_motif(motif))))
}

# A random sequence of `n` bases with the given share of CG steps, runs of N,
# soft-masked (lower-case) stretches and, when asked, other IUPAC codes.
random_sequence <- function(n, n_runs = 3, masked = 3, ambiguous = FALSE) {
  s <- sample(c("A", "C", "G", "T"), n, replace = TRUE)
  cg <- sample.int(max(n - 1, 1), max(1, n %/% 40))
  cg <- cg[cg < n]
  s[cg] <- "C"
  s[cg + 1] <- "G"
  for (k in seq_len(n_runs)) {
    at <- sample.int(n, 1)
    s[at:min(n, at + sample(0:30, 1))] <- "N"
  }
  for (k in seq_len(masked)) {
    at <- sample.int(n, 1)
    idx <- at:min(n, at + sample(0:200, 1))
    s[idx] <- tolower(s[idx])
  }
  if (ambiguous) {
    at <- sample.int(n, max(1, n %/% 200))
    s[at] <- sample(c("R", "Y", "S", "W", "K", "M", "B", "D", "H", "V", "n", "r"), length(at),
                    replace = TRUE)
  }
  paste(s, collapse = "")
}

# Writes named sequences as FASTA with the given line width (one value, or one
# per record), line ends ("\n" or "\r\n") and compression ("none", "gzip" or
# "bgzip"). Returns the path.
write_fasta <- function(seqs, width = 60, eol = "\n", compression = "none",
                        header_extra = "", path = tempfile(fileext = ".fa")) {
  width <- rep_len(width, length(seqs))
  lines <- unlist(lapply(seq_along(seqs), function(i) {
    s <- seqs[[i]]
    n <- nchar(s)
    header <- paste0(">", names(seqs)[i], header_extra)
    if (!n) return(header)
    starts <- seq(1, n, by = width[i])
    c(header, substring(s, starts, pmin(n, starts + width[i] - 1)))
  }))
  text <- paste0(paste(lines, collapse = eol), eol)
  if (compression == "gzip") {
    path <- paste0(path, ".gz")
    con <- gzfile(path, "wb")
    writeChar(text, con, eos = NULL, useBytes = TRUE)
    close(con)
    return(path)
  }
  con <- file(path, "wb")
  writeChar(text, con, eos = NULL, useBytes = TRUE)
  close(con)
  if (compression == "bgzip") {
    out <- paste0(path, ".bgz")
    Rsamtools::bgzip(path, out)
    unlink(path)
    return(out)
  }
  path
}

# motif_sites() reading through buffers of `chunk` bytes.
motif_sites_chunked <- function(path, motif = "CG", chunk) {
  found <- TOLVAR:::fasta_sites(path, motif, character(), "motif_sites", chunk = chunk)
  data.frame(chr = rep(found$names, found$sites), pos = found$positions,
             stringsAsFactors = FALSE)
}

# The sites of every sequence by the plain-R reference, as motif_sites() returns them.
reference_frame <- function(seqs, motif) {
  pos <- lapply(seqs, reference_sites, motif = motif)
  data.frame(chr = rep(names(seqs), lengths(pos)), pos = as.integer(unlist(pos, use.names = FALSE)),
             stringsAsFactors = FALSE)
}

# The one sequence of a FASTA file written by write_fasta(), without Biostrings.
Biostrings_free_read <- function(path) {
  lines <- readLines(path)
  paste(lines[!startsWith(lines, ">")], collapse = "")
}
