# Regions of interest from the annotation files people have: BED, GTF, GFF.

# The region file format a file name asks for, or NA.
region_format_from_file <- function(file) {
  f <- tolower(sub("\\.(gz|bgz)$", "", basename(file), ignore.case = TRUE))
  if (grepl("\\.bed$", f)) return("BED")
  if (grepl("\\.gtf$", f)) return("GTF")
  if (grepl("\\.(gff|gff3)$", f)) return("GFF")
  NA_character_
}

#' Read regions from a BED, GTF or GFF file
#'
#' Reads the regions of interest of an annotation file into the table that [roi_profile()] and [annotate_regions()] take, or into a
#' `GRanges`. Files may be gzip-compressed (`.gz`).
#'
#' BED files (3 to 12 columns) give one region per line, from `chromStart + 1`
#' to `chromEnd` (BED counts from 0, the regions from 1); the name is the 4th
#' column (NA without one), the strand the 6th (`"*"` without one). A BED 12
#' line is one region over its whole span, blocks included. Columns are
#' separated by tabs; empty lines and lines starting with `#`, `track` or
#' `browser` are skipped. A GFF file is read as GFF3 (attributes `key=value`,
#' %-escaped) when its `##gff-version` line says 3 or, without one, when its
#' attributes are written so; otherwise as GTF (`key "value";`). A malformed
#' line is an error giving its number.
#'
#' GTF and GFF files give the features chosen by `feature`:
#' - `"genes"`: the `gene` lines (and `ncRNA_gene` and `pseudogene`), named by
#'   `gene_name` (or `gene_id`; `Name` or `ID` in GFF3). A file without gene
#'   lines (as some GTFs are) gives each gene the span of its lines, by
#'   `gene_id`.
#' - `"transcripts"`: the `transcript` and `mRNA` lines, and in GFF3 every line
#'   whose `Parent` is a gene (`lnc_RNA`, say), named by `transcript_name` (or
#'   `transcript_id`; `Name` or `ID`), or the span of each `transcript_id`'s
#'   lines when there are none.
#' - `"promoters"`: for every transcript, `upstream` bases before its
#'   transcription start and `downstream` bases from it on (the TSS itself
#'   included), strand respected: the start of a transcript on `+`, its end on
#'   `-`. Transcripts sharing a TSS give one promoter; promoters are named by
#'   their gene. For a BED file, each line's promoter, by its strand.
#' A region without strand is taken as on `+`. Promoters that would reach
#' before base 1 start at base 1 (and past base 2147483647 end there); with a
#' `set`, every region is cut off at its chromosome's end.
#'
#' @param file Path of the file.
#' @param feature What a GTF or GFF file gives: `"genes"` (default),
#'   `"transcripts"` or `"promoters"`. For a BED file, `"promoters"` gives each
#'   line's promoter, anything else the lines themselves.
#' @param upstream,downstream Promoter extent in bases before and from the
#'   transcription start (defaults 2000 and 200).
#' @param format `"BED"`, `"GTF"` or `"GFF"`; by default from the file's
#'   extension (`.bed`, `.gtf`, `.gff`, `.gff3`, each also followed by `.gz`).
#' @param set Optional [genome_set][genome_set-class]: regions on chromosomes it
#'   does not have are left out (with a message saying how many), and the rest
#'   are cut off at their chromosome's end. A file with regions but none on a
#'   chromosome of the set is an error naming both and a few names of each,
#'   which says when `chr_style` would make them meet.
#' @param chr_style `NULL` to take chromosome names as they are, or `"UCSC"`
#'   (`"chr1"`, `"chrM"`) or `"Ensembl"` (`"1"`, `"MT"`) to map the file's names
#'   (and the set's) to that style, as [read_bins()] does; the regions are then
#'   named in that style.
#' @param as `"data.frame"` (default) for a data frame with the columns `chr`,
#'   `start`, `stop`, `name` and `strand`, or `"GRanges"` for a GRanges with the
#'   metadata column `name` (with a `set`, its Seqinfo).
#' @return The regions, in the order of the file (promoters in the order of
#'   their transcripts).
#' @seealso [roi_profile()], [annotate_regions()], [as_granges()].
#' @examples
#' bed <- tempfile(fileext = ".bed")
#' writeLines(c("chr1\t99\t500\tgeneA\t0\t+", "chr1\t999\t1500\tgeneB\t0\t-"), bed)
#' if (requireNamespace("GenomicRanges", quietly = TRUE)) {
#'   read_regions(bed)
#'   read_regions(bed, feature = "promoters", upstream = 50, downstream = 10)
#' }
#' @export
read_regions <- function(file, feature = c("genes", "transcripts", "promoters"),
                         upstream = 2000, downstream = 200, format = NULL, set = NULL,
                         as = c("data.frame", "GRanges"), chr_style = NULL) {
  fn <- "read_regions"
  need_packages("GenomicRanges", fn, "reading region files")
  if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file)) {
    abort(fn, "`file` must be the path of a BED, GTF or GFF file (it is %s)", describe(file))
  }
  if (!file.exists(file)) abort(fn, "`file` \"%s\" does not exist", file)
  feature <- match_choice(feature, c("genes", "transcripts", "promoters"), fn, "feature")
  as <- match_choice(as, c("data.frame", "GRanges"), fn, "as")
  upstream <- check_count(upstream, fn, "upstream", lower = 0)
  downstream <- check_count(downstream, fn, "downstream", lower = 0)
  if (!is.null(set)) check_set(set, fn, "set")
  chr_style <- chr_style_arg(chr_style, fn)
  if (!is.null(set) && !is.null(chr_style)) {
    set@chr_names <- styled_names(set@chr_names, chr_style, fn, "`set`")
  }
  if (is.null(format)) {
    format <- region_format_from_file(file)
    if (is.na(format)) {
      abort(fn, paste("cannot tell the format from the file name \"%s\": name it .bed, .gtf",
                      "or .gff, or give format = \"BED\", \"GTF\" or \"GFF\""), basename(file))
    }
  } else {
    choice <- if (is.character(format) && length(format) == 1 && !is.na(format)) {
      match(toupper(format), c("BED", "GTF", "GFF", "GFF3"))
    } else NA
    if (is.na(choice)) {
      abort(fn, "`format` must be \"BED\", \"GTF\" or \"GFF\" (it is %s)", describe(format))
    }
    format <- c("BED", "GTF", "GFF", "GFF")[choice]
  }

  records <- tryCatch(import_regions(file, format),
                      error = function(e) {
                        abort(fn, "cannot read \"%s\" as %s: %s", file, format,
                              conditionMessage(e))
                      })
  gr <- if (format == "BED") {
    bed_regions(records, feature, upstream, downstream)
  } else {
    annotation_regions(records, feature, upstream, downstream, format, file, fn)
  }
  if (!is.null(chr_style) && length(GenomeInfoDb::seqlevels(gr))) {
    old <- GenomeInfoDb::seqlevels(gr)
    new <- styled_names(old, chr_style, fn, sprintf("\"%s\"", file))
    gr <- GenomeInfoDb::renameSeqlevels(gr, stats::setNames(new, old))
  }
  if (!is.null(set)) gr <- fit_to_set(gr, set, file, chr_style, fn)
  if (as == "GRanges") return(gr)
  data.frame(chr = as.character(GenomicRanges::seqnames(gr)),
             start = as.double(GenomicRanges::start(gr)),
             stop = as.double(GenomicRanges::end(gr)),
             name = as.character(gr$name),
             strand = as.character(GenomicRanges::strand(gr)),
             stringsAsFactors = FALSE)
}

# Attributes of GTF and GFF lines that the regions are named and grouped by.
region_attributes <- c("gene_id", "gene_name", "ID", "Name", "Parent", "transcript_id",
                       "transcript_name")

# The file's lines as a GRanges, as rtracklayer::import gives them (name for
# BED; type and the attributes above for GTF and GFF), read by the package's
# own parser: rtracklayer's BED reader takes time quadratic in a line's length.
import_regions <- function(file, format) {
  code <- match(format, c("BED", "GTF", "GFF")) - 1L
  keys <- if (format == "BED") character() else region_attributes
  res <- .Call(C_regions_read, path.expand(file), code, keys)
  gr <- GenomicRanges::GRanges(seqnames = factor(res[[1]], levels = unique(res[[1]])),
                               ranges = IRanges::IRanges(start = res[[2]], end = res[[3]]),
                               strand = res[[4]])
  text <- res[[5]]
  if (format == "BED") {
    gr$name <- text[[1]]
  } else {
    meta <- c(list(type = factor(text[[1]], levels = unique(text[[1]]))), text[-1])
    names(meta) <- c("type", keys)
    S4Vectors::mcols(gr) <- S4Vectors::DataFrame(meta, check.names = FALSE)
  }
  gr
}

bed_regions <- function(records, feature, upstream, downstream) {
  name <- S4Vectors::mcols(records)$name
  gr <- GenomicRanges::granges(records)
  gr$name <- if (is.null(name)) rep(NA_character_, length(gr)) else as.character(name)
  if (feature == "promoters") gr <- promoter_ranges(gr, upstream, downstream)
  gr
}

gene_types <- c("gene", "ncRNA_gene", "pseudogene")

# Genes, transcripts or promoters of a GTF or GFF file's records.
annotation_regions <- function(records, feature, upstream, downstream, format, file, fn) {
  meta <- S4Vectors::mcols(records)
  type <- as.character(meta$type)
  attr <- function(name) {
    v <- meta[[name]]
    if (is.null(v)) rep(NA_character_, length(records)) else as.character(unlist_first(v))
  }
  gene_id <- attr("gene_id")
  gene_name <- attr("gene_name")
  id <- attr("ID")
  label <- attr("Name")
  # GFF3 names a gene by Name or ID; a transcript finds its gene through Parent.
  own_name <- ifelse(!is.na(label), label, id)
  parent <- attr("Parent")
  gene_of <- ifelse(!is.na(gene_name), gene_name, gene_id)
  gff_gene <- stats::setNames(own_name, id)[type %in% gene_types & !is.na(id)]
  from_parent <- unname(gff_gene[parent])
  gene_of <- ifelse(is.na(gene_of), ifelse(!is.na(from_parent), from_parent,
                                           ifelse(type %in% gene_types, own_name, NA)), gene_of)

  # GFF3 files give genes and transcripts many types (ncRNA_gene, lnc_RNA,
  # ...): a transcript is any record whose parent is a gene.
  gene_rows <- type %in% gene_types
  child_of_gene <- !is.na(parent) & parent %in% id[gene_rows & !is.na(id)]
  pick <- function(types, key, key_name) {
    rows <- which(type %in% types | (types[1] != "gene" & child_of_gene))
    if (length(rows)) {
      gr <- GenomicRanges::granges(records[rows])
      gr$name <- ifelse(!is.na(key_name[rows]), key_name[rows], own_name[rows])
      gr$gene <- gene_of[rows]
      return(gr)
    }
    spans_by(records, key, key_name, gene_of)
  }
  transcript_name <- ifelse(!is.na(attr("transcript_name")), attr("transcript_name"),
                            attr("transcript_id"))
  gr <- switch(feature,
    genes = pick(gene_types, gene_id, gene_of),
    transcripts = pick(c("transcript", "mRNA"), attr("transcript_id"), transcript_name),
    promoters = pick(c("transcript", "mRNA"), attr("transcript_id"), transcript_name))
  if (!length(gr) && !length(records)) return(empty_regions())
  if (!length(gr)) {
    abort(fn, "\"%s\" has no %s: no %s lines and no %s attributes to gather lines by", file,
          if (feature == "genes") "genes" else "transcripts",
          if (feature == "genes") "gene" else "transcript",
          if (feature == "genes") "gene_id" else "transcript_id")
  }
  if (feature == "promoters") {
    gr$name <- ifelse(!is.na(gr$gene), gr$gene, gr$name)
    gr <- promoter_ranges(gr, upstream, downstream)
    key <- paste(as.character(GenomicRanges::seqnames(gr)), GenomicRanges::start(gr),
                 GenomicRanges::end(gr), as.character(GenomicRanges::strand(gr)), gr$name)
    gr <- gr[!duplicated(key)]
  }
  gr$gene <- NULL
  gr
}

# Attributes of GFF3 may be lists (Parent can name several parents): the first.
unlist_first <- function(v) {
  if (is.atomic(v) || is.factor(v)) return(v)
  vapply(as.list(v), function(e) if (length(e)) as.character(e[[1]]) else NA_character_, "")
}

# The span of all records sharing a key, for files that give exons only.
spans_by <- function(records, key, key_name, gene_of) {
  rows <- which(!is.na(key))
  if (!length(rows)) return(empty_regions())
  groups <- split(rows, factor(key[rows], levels = unique(key[rows])))
  first <- vapply(groups, `[`, 1L, 1L)
  gr <- GenomicRanges::granges(records[first])
  IRanges::ranges(gr) <- IRanges::IRanges(
    start = vapply(groups, function(g) min(GenomicRanges::start(records)[g]), 1L),
    end = vapply(groups, function(g) max(GenomicRanges::end(records)[g]), 1L))
  names(gr) <- NULL
  gr$name <- ifelse(!is.na(key_name[first]), key_name[first], key[first])
  gr$gene <- gene_of[first]
  gr
}

empty_regions <- function() {
  gr <- GenomicRanges::GRanges()
  gr$name <- character()
  gr
}

# `upstream` bases before each region's start on its strand and `downstream`
# from it on, never before base 1 nor past base 2^31 - 1 (the last a
# chromosome can have, and an IRanges hold): a promoter asked to reach
# further ends there.
promoter_ranges <- function(gr, upstream, downstream) {
  minus <- as.character(GenomicRanges::strand(gr)) == "-"
  tss <- as.double(ifelse(minus, GenomicRanges::end(gr), GenomicRanges::start(gr)))
  start <- pmin(ifelse(minus, tss - downstream + 1, tss - upstream), int_max)
  end <- pmin(ifelse(minus, tss + upstream, tss + downstream - 1), int_max)
  # A downstream of 0 leaves the promoter wholly before the TSS.
  IRanges::ranges(gr) <- IRanges::IRanges(start = pmax(start, 1), end = pmax(end, pmax(start, 1) - 1))
  gr
}

# Only the set's chromosomes, cut off at their ends, with the set's Seqinfo.
fit_to_set <- function(gr, set, file, chr_style, fn) {
  chr <- as.character(GenomicRanges::seqnames(gr))
  on_set <- chr %in% set@chr_names
  if (length(chr) && !any(on_set)) {
    names_disjoint(fn, sprintf("\"%s\"", file), chr, "`set`", set@chr_names, chr_style)
  }
  if (!all(on_set)) {
    message(sprintf("read_regions: %d region%s on chromosomes the genome set does not have (%s) left out",
                    sum(!on_set), if (sum(!on_set) > 1) "s" else "",
                    paste(utils::head(unique(chr[!on_set]), 3), collapse = ", ")))
  }
  gr <- gr[on_set]
  chr <- chr[on_set]
  len <- set@chr_lengths[match(chr, set@chr_names)]
  keep <- GenomicRanges::start(gr) <= len
  if (!all(keep)) {
    message(sprintf("read_regions: %d region%s starting beyond the end of %s left out",
                    sum(!keep), if (sum(!keep) > 1) "s" else "", chr[!keep][1]))
  }
  gr <- gr[keep]
  len <- len[keep]
  out <- GenomicRanges::GRanges(
    seqnames = factor(as.character(GenomicRanges::seqnames(gr)), levels = set@chr_names),
    ranges = IRanges::IRanges(start = GenomicRanges::start(gr),
                              end = pmin(GenomicRanges::end(gr), len)),
    strand = GenomicRanges::strand(gr), seqinfo = seqinfo_of_set(set))
  S4Vectors::mcols(out) <- S4Vectors::mcols(gr)
  out
}
