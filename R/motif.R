#' Sites of a sequence motif in a genome
#'
#' Finds every site of a DNA motif on both strands of a genome and returns the
#' sites in the form [add_coupling()] takes.
#'
#' A site is a window of the forward sequence, as long as the motif, in which
#' every base matches the motif letter at its place, or in which every base
#' matches the reverse complement of the motif. Its position is the window's
#' first base (1-based) on the forward sequence, whichever strand matched, and
#' a window matching on both strands (every window of a palindromic motif such
#' as `CG`) is listed once. Sites may overlap (`CGCG` holds `CG` at 1 and 3).
#'
#' The motif is written in IUPAC letters (`A C G T R Y S W K M B D H V N`,
#' either case), each standing for its set of bases. A genome base matches
#' when it is `A`, `C`, `G` or `T`, in either case (soft-masked bases count),
#' and lies in that set. Any other letter of the genome (`N`, an ambiguity
#' code, `-`, `+`, `.`) matches no motif letter, not even `N`: no site spans
#' it. Line breaks do not interrupt a site in a FASTA file.
#'
#' The positions are those of Biostrings'
#' `vmatchPattern(motif, genome, fixed = c(pattern = FALSE, subject = TRUE))`
#' united with those of the reverse-complemented motif, except that Biostrings
#' lets a motif letter also match a genome ambiguity code whose set lies inside
#' the letter's (motif `N` matches genome `N`, motif `R` genome `R`), which is
#' never a site here. For motifs of `A`, `C`, `G` and `T` only (like `CG`) they
#' are those of the default `vmatchPattern(motif, genome)` (plus the reverse
#' complement's), on any genome.
#'
#' A FASTA file may be plain, gzip or bgzip compressed (an index next to it is
#' not needed). A record's name is its header line up to the first blank;
#' names must be unique. Blank lines, lines starting with `;` and Windows line
#' ends are allowed. Sequence lines may hold the letters of the DNA alphabet in
#' either case and `-`, `+`, `.` (none of which Biostrings would drop, so that
#' positions agree); anything else is an error, as is
#' a missing, unreadable, truncated or corrupt file: the error names the file
#' and says what is wrong, and nothing is returned.
#'
#' @param genome A FASTA file path, or a Biostrings `DNAStringSet` or BSgenome
#'   object with named sequences.
#' @param motif The motif: a single string of 1 to 64 IUPAC letters (a
#'   Biostrings `DNAString` serves too).
#' @param set Optional [genome_set][genome_set-class]: only its chromosomes are
#'   scanned and returned, in its order. Every chromosome of the set must be in
#'   `genome` under the same name (or, with `chr_style`, the same name in that
#'   style) and with the same length; a `genome` whose names share none with
#'   the set's is an error naming both, which says when `chr_style` would make
#'   them meet.
#' @param chr_style `NULL` to take the names of `genome` and `set` as they are,
#'   or `"UCSC"` (`"chr1"`, `"chrM"`) or `"Ensembl"` (`"1"`, `"MT"`) to map both
#'   to that style, as [read_bins()] does; the sites' `chr` are then in that
#'   style.
#' @return A data frame with the columns `chr` (chromosome name, character) and
#'   `pos` (integer position of each site), one row per site: chromosomes in the
#'   order of `genome` (or of `set`), positions ascending within each.
#' @seealso [add_coupling()] to turn the sites into coupling factors.
#' @examples
#' fa <- tempfile(fileext = ".fa")
#' writeLines(c(">chr1", "ACGTNNcgca", "TGCG", ">chr2", "CCGG"), fa)
#' motif_sites(fa)                 # CG on both strands
#' motif_sites(fa, motif = "GCAT") # GCAT across the line break
#' motif_sites(fa, motif = "GCR")  # GC[AG] or its reverse complement [CT]GC
#' @export
motif_sites <- function(genome, motif = "CG", set = NULL, chr_style = NULL) {
  fn <- "motif_sites"
  motif <- check_motif(motif, fn)
  chr_style <- chr_style_arg(chr_style, fn)
  if (!is.null(set)) check_set(set, fn, "set")
  set_names <- if (!is.null(set)) styled_names(set@chr_names, chr_style, fn, "`set`")
  # Every spelling of the set's chromosomes is scanned: the genome's own is
  # known only once it is read.
  wanted <- if (is.null(set)) character()
            else unique(unlist(chr_spellings(set_names, chr_style), use.names = FALSE))
  found <- if (is.character(genome)) {
    fasta_sites(genome, motif, wanted, fn)
  } else if (methods::is(genome, "DNAStringSet") || methods::is(genome, "BSgenome")) {
    sequence_sites(genome, motif, wanted, fn)
  } else {
    abort(fn, "`genome` must be a FASTA file path, a DNAStringSet or a BSgenome (it is %s)",
          describe(genome))
  }
  sites <- found$sites
  keep <- which(found$scanned)
  found$names <- styled_names(found$names, chr_style, fn, sprintf("`genome` (%s)", found$label))
  if (!is.null(set)) {
    k <- match(set_names, found$names)
    if (all(is.na(k))) {
      names_disjoint(fn, sprintf("`genome` (%s)", found$label), found$names, "`set`", set_names,
                     chr_style)
    }
    missing <- which(is.na(k))
    if (length(missing)) {
      abort(fn, "chromosome \"%s\" of `set` is not in `genome` (%s has %s)%s",
            set_names[missing[1]], found$label, chr_list(found$names),
            style_hint(set_names[missing], found$names, chr_style))
    }
    wrong <- which(found$lengths[k] != set@chr_lengths)  # the set's are all scanned
    if (length(wrong)) {
      w <- wrong[1]
      abort(fn, "chromosome \"%s\" has %.0f bases in `genome` (%s) but %.0f in `set`",
            set_names[w], found$lengths[k[w]], found$label, set@chr_lengths[w])
    }
    keep <- k
  }
  first <- c(0, cumsum(sites))
  pos <- found$positions
  # The sites come in file order, those of unscanned records being none.
  if (!identical(as.integer(keep), which(found$scanned))) {
    pos <- pos[sequence(sites[keep], from = first[keep] + 1)]
  }
  n <- length(pos)
  structure(list(chr = rep.int(found$names[keep], sites[keep]), pos = pos),
            class = "data.frame", row.names = c(NA_integer_, -n))
}

check_motif <- function(motif, fn) {
  if (methods::is(motif, "XString")) motif <- as.character(motif)
  if (!is.character(motif) || length(motif) != 1 || is.na(motif)) {
    abort(fn, "`motif` must be a single string (it is %s)", describe(motif))
  }
  if (!validEnc(motif) || !validUTF8(enc2utf8(motif))) {
    abort(fn, "`motif` must be written in IUPAC letters (A C G T R Y S W K M B D H V N); it holds bytes that are not text in its encoding")
  }
  if (!nzchar(motif) || nchar(motif, type = "bytes") > 64) {
    abort(fn, "`motif` must have 1 to 64 letters (it has %d)", nchar(motif, type = "bytes"))
  }
  letters <- strsplit(motif, "", useBytes = TRUE)[[1]]
  bad <- which(!toupper(letters) %in% strsplit("ACGTRYSWKMBDHVN", "")[[1]])
  if (length(bad)) {
    abort(fn, "`motif` must be written in IUPAC letters (A C G T R Y S W K M B D H V N); letter %d of \"%s\" is \"%s\"",
          bad[1], motif, letters[bad[1]])
  }
  motif
}

# Reads of 4 MB keep the buffer in the cache and the interrupt checks frequent.
fasta_sites <- function(path, motif, wanted, fn, chunk = 4194304L) {
  if (length(path) != 1 || is.na(path) || !nzchar(path)) {
    abort(fn, "`genome` must be a single file path (it is %s)", describe(path))
  }
  full <- path.expand(path)
  if (!file.exists(full)) abort(fn, "`genome` file \"%s\" does not exist", path)
  if (dir.exists(full)) abort(fn, "`genome` file \"%s\" is a directory", path)
  if (file.access(full, 4) != 0) abort(fn, "`genome` file \"%s\" is not readable", path)
  out <- .Call(C_motif_fasta, full, motif, wanted, as.integer(chunk))
  if (!is.null(out$error)) abort(fn, "`genome` file \"%s\": %s", path, out$error)
  out$label <- sprintf("file \"%s\"", path)
  out
}

# A DNAStringSet or BSgenome, one chromosome at a time: only the chromosome
# being scanned is ever held as text.
sequence_sites <- function(genome, motif, wanted, fn) {
  need_packages("Biostrings", fn, "reading a DNAStringSet or BSgenome `genome`")
  nm <- names(genome)
  if (is.null(nm) || anyNA(nm) || any(!nzchar(nm))) {
    abort(fn, "`genome` must name every sequence")
  }
  if (anyDuplicated(nm)) {
    abort(fn, "`genome` must have unique sequence names; \"%s\" appears twice", nm[anyDuplicated(nm)])
  }
  scanned <- if (length(wanted)) nm %in% wanted else rep(TRUE, length(nm))
  # Sequences not asked for are never loaded (a BSgenome reads them from disk).
  lengths <- rep(NA_real_, length(nm))
  sites <- numeric(length(nm))
  found <- vector("list", length(nm))
  for (i in which(scanned)) {
    s <- genome[[nm[i]]]
    lengths[i] <- length(s)
    found[[i]] <- .Call(C_motif_sequence, as.character(s), motif)
    sites[i] <- length(found[[i]])
  }
  list(names = nm, lengths = lengths, sites = sites, scanned = scanned,
       positions = as.integer(unlist(found, use.names = FALSE)),
       label = describe(genome))
}
