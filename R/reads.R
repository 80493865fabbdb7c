#' Count aligned reads into bins
#'
#' Reads one or more BAM or CRAM files (coordinate-sorted and indexed) or BED
#' files of reads (plain or gzip-compressed) and counts their reads in bins of
#' `bin_size` bases, giving one [genome_set][genome_set-class] per file, all on
#' one layout.
#'
#' @section Which reads count:
#' A BAM record counts when it has every flag of `flags_include` and none of
#' `flags_exclude` (sums of SAM flags, as `samtools view -f` and `-F` take
#' them; by default secondary, QC-failed and supplementary records are
#' dropped), is not flagged as a duplicate when `drop_duplicates = TRUE`, and
#' has a mapping quality of at least `min_mapq`. Unmapped records never count.
#' A BED file has no flags, so `flags_include`, `flags_exclude` and
#' `drop_duplicates` are errors with BED files; its score (column 5) is the
#' mapping quality, as `bedtools bamtobed` writes it, and `min_mapq` keeps the
#' reads whose score is at least `min_mapq` (a line without a whole-number
#' score is then an error). With `strand = "forward"` or `"reverse"` only reads
#' (fragments: by their strand below) of that strand count.
#'
#' A read spans its leftmost to its rightmost aligned base (deletions and
#' skipped regions inside it do not split it); its 5' end is its leftmost base
#' on the forward strand and its rightmost on the reverse strand.
#'
#' With `paired = TRUE` (BAM only) a pair counts once, as one fragment: from
#' the first base of its leftmost mate (read 1 when both mates start at one
#' base; that record's flags and mapping quality decide) over the absolute
#' template length (TLEN), on read 1's strand. Only pairs flagged as properly
#' paired, with both mates on one chromosome and a TLEN other than 0, give
#' fragments, and only those with a TLEN from `min_fragment` to
#' `max_fragment`. The records that give no fragment are, with
#' `unpaired = "drop"` (the default), dropped; with `unpaired = "single"` each
#' of them counts as a single read, extended by `extend` (as `bamCoverage
#' --extendReads` does with such reads). A file with no paired records at all
#' is an error. The pairs dropped are reported by reason (see Results).
#'
#' Of what is left, `uniq` keeps at most `uniq` reads (`TRUE` is 1) with the
#' same chromosome, position and strand (and, for fragments, the same other
#' end). The position is by default the leftmost aligned base for both
#' strands, as deeptools compares single-end duplicates; `uniq_at =
#' "five_prime"` uses each read's 5' end instead. Duplicates are judged on the
#' reads as aligned, before any of the changes below.
#'
#' Each read or fragment is then changed in this order. `extend` replaces a
#' read (not a fragment) by `extend` bases from its 5' end in its strand's
#' direction. `centre_reads = TRUE` replaces the result by the read's own
#' aligned length of bases centred on it, starting at the centre less half
#' that length, rounded toward 0 (as `bamCoverage --centerReads`; deeptools
#' takes the read's query length, the same for reads without clips or
#' indels). `offset` keeps only the bases from `offset[1]` to `offset[2]`
#' counted from the 5' end, 1 being the 5' base and -1 the 3' base (one value
#' is one base; as `bamCoverage --Offset`, which counts bases of the aligned
#' blocks instead, the same for reads without deletions or skips); a read
#' shorter than the range keeps the part of it inside the read, and a read
#' with none of it does not count. `shift` then moves it by `shift` bases
#' along its strand (toward its 3' end when positive).
#' @section Counting rule:
#' With `count_at = "overlap"` (the default) a read, or its fragment, counts
#' once in every bin it overlaps, as `bamCoverage --normalizeUsing None` counts
#' it. With `"five_prime"` it counts only in the bin of its 5' end, with
#' `"centre"` only in the bin of its centre (of an even-length fragment, the
#' right one of its two middle bases). With `"overlap"`, the parts of a read
#' beyond its chromosome's ends are cut off. With `"five_prime"` and
#' `"centre"` the base is taken on the whole read as extended and shifted,
#' before any cut: a read whose centre (or 5' end) lies beyond its
#' chromosome's ends counts in no bin, and not in `counted`. This is what
#' `bamCoverage --extendReads --centerReads` does with such a read (it
#' centres the read's length on the uncut fragment and drops what falls
#' outside the chromosome), and it keeps the count of a base from depending
#' on how close the chromosome's end is: cutting first would move the
#' centres of the reads near an end inward and pile them into the last bins.
#' Bins that overlap a region of `blacklist` get no reads.
#'
#' @section Layout:
#' Chromosome names and lengths come from `chr_lengths` when given, otherwise
#' from the header of the first BAM file, in its order. Every BAM file must have
#' the layout's chromosomes that are counted, and every chromosome it shares
#' with the layout (counted or not) must have the same length there: files
#' aligned to different assemblies are an error naming them. CRAM files count
#' as BAM files do, decoded with `reference`. BED files carry no lengths,
#' so `chr_lengths` is needed when there is no BAM file; reads of a BED file on
#' chromosomes outside the layout are skipped, and a read starting beyond its
#' chromosome's length is an error. `uniq` needs BED reads sorted by chromosome
#' and start.
#'
#' An input whose chromosome names share none with the layout's (a BAM
#' header, a BED file with reads but none on a chromosome of the layout, a
#' `blacklist`) is an error naming both sides and a few names of each; when
#' the names are the same chromosomes in the other naming style (`"chr1"` and
#' `"1"`), the message says which `chr_style` maps them.
#'
#' @section Naming styles:
#' `chr_style = NULL` (the default) takes every name as it is written.
#' `"UCSC"` or `"Ensembl"` maps the chromosome names of every input of the
#' call to that style, as `GenomeInfoDb::seqlevelsStyle<-` does for the main
#' chromosomes: the BAM headers, `chr_lengths`, the BED files' reads, the
#' `blacklist`, `chromosomes`, `region` and `norm_exclude`, so that these may
#' name chromosomes in either style. The result is named in that style (and
#' `chr_pattern` matches names in it). UCSC names are `"chr"` followed by the
#' name Ensembl gives: numbered chromosomes (`"chr1"`/`"1"`, with an arm or
#' letter as `"chr2L"`/`"2L"`), `X`, `Y`, `W`, `Z` and Roman numerals
#' (`"chrIV"`/`"IV"`); the mitochondrion is `"chrM"` in UCSC style and `"MT"` in
#' Ensembl style, `"chrMT"` and `"M"` being taken as it too. Other names
#' (scaffolds such as `"chrUn_gl000220"` or `"KI270728.1"`, `"chrEBV"`) are left
#' as they are. Two names of one input that become one (a header with both
#' `"chrM"` and `"MT"`, a BED file with reads on `"chr1"` and on `"1"`) are an
#' error. The counts are those of the same files with their chromosomes
#' renamed.
#'
#' @section Damaged files:
#' A BAM index is checked against its BAM file's header before it is used, and
#' every record as it is read: a cut-short or damaged index, a record whose
#' chromosome is not in the header, that goes back to an earlier chromosome or
#' position, or that leaves a chromosome's run before the index's count of its
#' records is reached, is an error naming the file and where; no read is
#' silently left out. A CRAM index (`.crai`) is read before it is used: every
#' slice it lists must lie within the file, and the first and last slice of
#' every reference must be where it says; an index of another file, or one
#' older than its file and no longer matching it, is an error that says so.
#' A BAM or CRAM file without its end-of-file marker is counted with a warning
#' naming it (it may have lost its last blocks); records cut short, or
#' blocks and slices its index lists beyond the file's end, are an error.
#'
#' @section Regions:
#' `region` limits the count to parts of chromosomes: `"chr1"` or
#' `"chr1:1-1000000"` (1-based, inclusive; commas in numbers are allowed),
#' one or several. The result has the chromosomes of the regions (among those
#' selected, in layout order), with every bin that overlaps no region empty;
#' a read counts, as at a blacklist, only in the bins of a region it
#' overlaps. `bamCoverage --region chr1:0:1000000` counts the same bins when
#' the region's start is a bin's first base.
#'
#' @section Results:
#' `genome_raw` holds the counts. `counted` is exactly the number of reads
#' (or fragments) that reached a bin after every filter, the blacklist and
#' regions included; it is reported as `attr(result, "counted")`. With
#' `paired = TRUE` it carries the attribute `dropped`, a matrix with one row
#' per file of the pairs that gave no fragment, by reason: `not_paired`
#' (single-end records), `mate_unmapped` (counted at the mapped mate),
#' `other_chromosome` (at read 1), `improper` (not properly paired, or TLEN
#' 0; at the leftmost mate) and `fragment_length`; with `unpaired = "single"`
#' the first four are counted instead and are 0 there.
#'
#' `genome_norm` is `genome_raw` scaled by `normalize`, then multiplied by
#' `scale_factor`, with `N` the reads counted less those on the chromosomes
#' of `norm_exclude` (0 where `N` is 0): `"cpm"` (the default) reads per
#' million, `genome_raw / N * 1e6`; `"none"` the counts; `"rpkm"`
#' `genome_raw / N * 1e9 / bin_size`; `"bpm"` the same as `"cpm"`, as
#' deeptools 3.5.1 computes it; `"rpgc"` coverage of 1 over
#' `effective_genome_size` bases, `genome_raw / N * effective_genome_size / L`,
#' where `L` is `extend` for extended single reads and otherwise the mean
#' length of the counted reads or fragments (deeptools takes the median). These
#' are bamCoverage's `--normalizeUsing`, `--scaleFactor` and
#' `--ignoreForNormalization`, with its total of mapped reads replaced by `N`:
#' they agree on files whose every mapped read is counted. `genome_CF` is 1
#' until [add_coupling()].
#'
#' @param files Paths of BAM, CRAM or BED files (a character vector or a
#'   factor), or an Rsamtools `BamFile` or `BamFileList`. Names, if any (a
#'   `BamFileList`'s too), name the results; otherwise the file names without
#'   their extensions do. Of a `BamFile`, the path is used: its `yieldSize`
#'   does not apply (reads are streamed natively), and the index read is the
#'   one beside the file (`x.bam.bai`, `x.bai`, or their `.csi` forms; `.crai`
#'   for CRAM), so a `BamFile` that names an index elsewhere is an error.
#' @param bin_size Width of every bin in bases, a whole number from 1 to
#'   2147483647.
#' @param format `"auto"` (by extension: `.bam`, `.cram`, or `.bed` optionally
#'   followed by `.gz`), `"bam"`, `"cram"` or `"bed"`; one for all files or one
#'   per file.
#' @param reference The FASTA file (plain or bgzip-compressed, indexed by
#'   `samtools faidx` or indexed here when it has no `.fai`) of the reference
#'   the CRAM files were made with; needed for CRAM files, which store reads as
#'   differences from it. Only this file is used: htslib's reference cache and
#'   downloads are not.
#' @param chromosomes Names of the chromosomes to count, in the order of the
#'   result; `NULL` takes all of the layout.
#' @param chr_pattern A regular expression selecting chromosomes by name
#'   (after `chromosomes`), or `NULL`.
#' @param chr_lengths Chromosome lengths: a named numeric vector or a
#'   `genome_set` whose chromosomes are taken. Required for BED files alone.
#' @param extend Fragment length in bases; 0 keeps the reads as aligned;
#'   `"estimate"` takes the fragment length the reads' strand
#'   cross-correlation gives (a first pass over the files, their
#'   cross-correlations pooled; see [qc_fragment_length()]), reported as
#'   `attr(result, "extend")`.
#' @param shift Bases to move every read or fragment along its strand.
#' @param paired `TRUE` to count fragments of pairs (BAM only).
#' @param uniq `FALSE` (or 0), `TRUE` (or 1) or the most reads kept per
#'   position and strand.
#' @param uniq_at `"leftmost"` or `"five_prime"`: the position `uniq` compares.
#' @param min_mapq The lowest mapping quality kept (BAM only).
#' @param drop_duplicates `TRUE` to drop records flagged as duplicates.
#' @param blacklist Regions whose bins get no reads: a BED file, a data frame
#'   with columns `chr`, `start` and `stop` (or `end`) in 1-based inclusive
#'   coordinates, or a `GRanges`; `NULL` for none.
#' @param count_at `"overlap"`, `"five_prime"` or `"centre"`: the counting rule.
#' @param flags_include,flags_exclude SAM flags a counted record must all
#'   have, and must have none of (BAM only).
#' @param strand `"both"`, `"forward"` or `"reverse"`: the reads counted.
#' @param min_fragment,max_fragment The shortest and longest fragment counted
#'   (`paired = TRUE` only), by TLEN.
#' @param unpaired `"drop"` or `"single"`: what becomes of the records of
#'   pairs that give no fragment (`paired = TRUE` only).
#' @param centre_reads `TRUE` to count a read's length of bases centred on its
#'   extended read or fragment (needs `extend` or `paired = TRUE`).
#' @param offset `NULL`, or one or two whole numbers other than 0: the bases of
#'   every read counted, from its 5' end (1) or its 3' end (-1).
#' @param region `NULL`, or regions like `"chr1:1-1000000"` to count alone.
#' @param normalize `"cpm"`, `"none"`, `"rpkm"`, `"bpm"` or `"rpgc"`: the
#'   scaling of `genome_norm`.
#' @param scale_factor A positive number `genome_norm` is multiplied by.
#' @param effective_genome_size Bases of the genome reads can map to, for
#'   `normalize = "rpgc"`.
#' @param norm_exclude Chromosomes whose reads the totals of `normalize` leave
#'   out, such as `"chrM"`; `NULL` for none.
#' @param chr_style `NULL` to take chromosome names as they are written, or
#'   `"UCSC"` (`"chr1"`, `"chrM"`) or `"Ensembl"` (`"1"`, `"MT"`) to map every
#'   input's names to that style (see Naming styles).
#' @param BPPARAM `NULL` (the default: this process, on [tolvar_threads()]
#'   threads), or a BiocParallel param: the chromosomes of the BAM files are
#'   then read in tasks, one chromosome of every file a task, on the param's
#'   workers, which read them from the indexed files; BED
#'   files are read in this process. The counts are the same (see
#'   [tolvar_parallel]).
#' @param progress `TRUE` to show progress as chromosomes are done: a progress
#'   bar in an interactive session (see the option `TOLVAR.progress_bar`),
#'   otherwise a line now and then, at most one every
#'   `getOption("TOLVAR.progress_interval", 5)` seconds, such as
#'   `read_bins: 25% done (12 of 48 chromosomes read), about 40 s left` (with
#'   BED files, `pieces`: a chromosome of a BAM file or a whole BED file each),
#'   and `read_bins: done (48 chromosomes read) in 2 min 5 s` at the end of a
#'   call that took that long. Each line is a message of class
#'   `"tolvar_progress"`, raised on R's stack while the count runs:
#'   `suppressMessages()`, `withCallingHandlers()`, loggers and knitr catch it,
#'   and a handler that exits there ends the count cleanly.
#' @return A named list with one `genome_set` per file, with the attribute
#'   `counted`, a named double vector of the reads counted per file.
#' @seealso [genome_set()], [tolvar_threads()] for the number of threads used.
#' @examples
#' # The demo's two BAM files, shipped with the package.
#' bams <- demo_files()$bam
#' sets <- read_bins(bams, bin_size = 1000, extend = 200, uniq = TRUE, progress = FALSE)
#' sets$sample1
#' attr(sets, "counted")
#' # The 5' ends of the reads on part of a chromosome.
#' five <- read_bins(bams[1], bin_size = 500, count_at = "five_prime",
#'                   region = "chr1:150001-200000", progress = FALSE)
#' sum(five$sample1@genome_raw)
#' @export
read_bins <- function(files, bin_size, format = "auto", chromosomes = NULL, chr_pattern = NULL,
                      chr_lengths = NULL, extend = 0, shift = 0, paired = FALSE, uniq = FALSE,
                      uniq_at = c("leftmost", "five_prime"), min_mapq = 0,
                      drop_duplicates = FALSE, blacklist = NULL,
                      count_at = c("overlap", "five_prime", "centre"), BPPARAM = NULL,
                      progress = interactive(), reference = NULL, flags_include = 0,
                      flags_exclude = 2820, strand = c("both", "forward", "reverse"),
                      min_fragment = 0, max_fragment = Inf, unpaired = c("drop", "single"),
                      centre_reads = FALSE, offset = NULL, region = NULL,
                      normalize = c("cpm", "none", "rpkm", "bpm", "rpgc"), scale_factor = 1,
                      effective_genome_size = NULL, norm_exclude = NULL, chr_style = NULL) {
  fn <- "read_bins"
  input <- read_inputs(fn, files, format, reference)
  chr_style <- chr_style_arg(chr_style, fn)
  if (!is.numeric(bin_size) || length(bin_size) != 1 || !is_whole(bin_size) || bin_size < 1 ||
      bin_size > int_max) {
    abort(fn, "`bin_size` must be a single whole number from 1 to %d (it is %s)", int_max,
          describe(bin_size))
  }
  bin_size <- as.double(bin_size)
  # extend = "estimate": the options are checked as for an extension, whose
  # length the reads give once the genome is known.
  estimate <- identical(extend, "estimate")
  opt <- read_options(fn, input, extend = if (estimate) 1 else extend, shift = shift,
                      paired = paired, uniq = uniq,
                      uniq_at = uniq_at, min_mapq = min_mapq, drop_duplicates = drop_duplicates,
                      count_at = count_at, flags_include = flags_include,
                      flags_exclude = flags_exclude, strand = strand,
                      min_fragment = min_fragment, max_fragment = max_fragment,
                      unpaired = unpaired, centre_reads = centre_reads, offset = offset)
  norm <- norm_options(fn, normalize, scale_factor, effective_genome_size, norm_exclude)
  progress <- check_flag(progress, fn, "progress")
  if (!is.null(BPPARAM)) check_bpparam(BPPARAM, fn)

  lay <- read_genome(fn, input, chr_lengths, chromosomes, chr_pattern, chr_style = chr_style)
  if (estimate) opt <- estimated_extend(fn, input, lay, opt)
  regions <- if (!is.null(region)) parse_regions(region, lay, fn)
  if (!is.null(regions)) {
    keep <- which(lay$names %in% regions$chr)
    lay$names <- lay$names[keep]
    lay$lengths <- lay$lengths[keep]
  }
  if (!is.null(norm$exclude)) {
    norm$exclude <- chr_to_style(norm$exclude, chr_style)
    unknown <- setdiff(norm$exclude, lay$all_names)
    if (length(unknown)) {
      abort(fn, "`norm_exclude` names the chromosome \"%s\", which is not in %s", unknown[1],
            lay$source)
    }
  }
  paths <- input$paths
  formats <- input$formats
  result_names <- input$names
  geometry <- bin_geometry(lay$lengths, bin_size)
  mask <- if (!is.null(blacklist)) blacklist_mask(blacklist, lay, geometry, fn)
  if (!is.null(regions)) {
    outside <- region_mask(regions, lay, geometry)
    mask <- if (is.null(mask)) outside else as.raw(as.integer(mask) | as.integer(outside))
  }
  settings <- opt$settings
  fmt <- as.integer(formats == "bed")

  threads <- threads_in_force()
  counts <- if (is.null(BPPARAM) || all(formats == "bed")) {
    count_reads(paths, fmt, lay, geometry, settings, mask, threads,
                reads_progress(progress, fmt), fn, input$reference)
  } else {
    count_in_tasks(paths, fmt, lay, geometry, settings, mask, BPPARAM, threads, progress, fn,
                   input$reference)
  }
  check_bed_names(counts$tallies[, c("known_reads", "unknown_reads"), drop = FALSE],
                  counts$unknown_names, input, lay, fn)
  if (opt$paired) check_pairs_found(counts, paths, fn)
  sets <- reads_sets(counts, lay, geometry, result_names, norm, opt)
  if (estimate) attr(sets, "extend") <- opt$extend
  sets
}

# The scaling of genome_norm, checked.
norm_options <- function(fn, normalize, scale_factor, effective_genome_size, norm_exclude) {
  normalize <- match_choice(normalize, c("cpm", "none", "rpkm", "bpm", "rpgc"), fn, "normalize")
  if (!is.numeric(scale_factor) || length(scale_factor) != 1 || !is.finite(scale_factor) ||
      scale_factor <= 0) {
    abort(fn, "`scale_factor` must be a single positive number (it is %s)", describe(scale_factor))
  }
  if (normalize == "rpgc") {
    if (is.null(effective_genome_size)) {
      abort(fn, "`normalize = \"rpgc\"` needs `effective_genome_size`, the bases of the genome reads can map to")
    }
    effective_genome_size <- check_count(effective_genome_size, fn, "effective_genome_size",
                                         upper = 1e15)
  } else if (!is.null(effective_genome_size)) {
    abort(fn, "`effective_genome_size` is used only with `normalize = \"rpgc\"` (it is \"%s\")",
          normalize)
  }
  if (!is.null(norm_exclude)) {
    if (!is.character(norm_exclude) || !length(norm_exclude) || anyNA(norm_exclude)) {
      abort(fn, "`norm_exclude` must be NULL or a character vector of chromosome names (it is %s)",
            describe(norm_exclude))
    }
    if (normalize == "none") {
      abort(fn, "`norm_exclude` leaves chromosomes out of the totals of `normalize`, which is \"none\"")
    }
  }
  list(normalize = normalize, scale = as.double(scale_factor), egs = effective_genome_size,
       exclude = norm_exclude)
}

# Regions like "chr1", "chr1:1001-2000" or "chr1:1,001-2,000" (1-based,
# inclusive), checked against the layout.
parse_regions <- function(region, lay, fn) {
  if (!is.character(region) || !length(region) || anyNA(region) || !all(validEnc(region))) {
    abort(fn, "`region` must be NULL or a character vector such as \"chr1:1-1000000\" (it is %s)",
          if (!is.character(region) || all(validEnc(region))) describe(region)
          else "text with bytes that are not valid in its encoding")
  }
  text <- gsub(",", "", region)
  m <- regmatches(text, regexec("^(.+?)(:([0-9]+)-([0-9]+))?$", text))
  chr <- vapply(m, function(x) if (length(x)) x[2] else NA_character_, "")
  bad <- which(is.na(chr))
  if (length(bad)) abort(fn, "`region` \"%s\" is not a chromosome or chr:start-end", region[bad[1]])
  chr <- chr_to_style(chr, lay$style)
  j <- match(chr, lay$names)
  if (anyNA(j)) {
    k <- which(is.na(j))[1]
    abort(fn, "`region` \"%s\" names the chromosome \"%s\", which is not in %s%s", region[k],
          chr[k], lay$source, if (chr[k] %in% lay$all_names) " among the chromosomes selected" else "")
  }
  whole <- vapply(m, function(x) !nzchar(x[3]), TRUE)
  start <- ifelse(whole, 1, suppressWarnings(as.numeric(vapply(m, `[`, "", 4))))
  stop <- ifelse(whole, lay$lengths[j], suppressWarnings(as.numeric(vapply(m, `[`, "", 5))))
  bad <- which(start < 1 | stop < start | stop > lay$lengths[j])
  if (length(bad)) {
    k <- bad[1]
    abort(fn, "`region` \"%s\" must run from 1 to at most the length of \"%s\" (%.0f), its start not after its end",
          region[k], chr[k], lay$lengths[j[k]])
  }
  list(chr = chr, start = start, stop = stop)
}

# 1 for every bin that overlaps no region.
region_mask <- function(regions, lay, geometry) {
  inside <- raw(geometry$total)
  j <- match(regions$chr, lay$names)
  first <- floor((regions$start - 1) / geometry$bin_size)
  last <- floor((regions$stop - 1) / geometry$bin_size)
  n <- last - first + 1
  inside[rep(geometry$first[j] + first, n) + sequence(n)] <- as.raw(1)
  as.raw(1L - as.integer(inside))
}

# A BAM file read with `paired = TRUE` that holds no pairs is a mistake, not
# a count of zero.
check_pairs_found <- function(counts, paths, fn) {
  t <- counts$tallies
  # Single-end reads are dropped, or with `unpaired = "single"` counted.
  single <- t[, "not_paired"] + counts$counted
  none <- which(t[, "pair_records"] == 0 & single > 0)
  if (length(none)) {
    abort(fn, paste("\"%s\" holds no paired reads (%.0f single-end reads passed the filters):",
                    "`paired = TRUE` needs paired-end data"), paths[none[1]], single[none[1]])
  }
}

# The genome sets of counts however they were made: genome_norm scaled as
# `norm` says, the bins' first bases and coupling factors of 1, one vector of
# the last two shared by every set.
reads_sets <- function(counts, lay, geometry, result_names,
                       norm = list(normalize = "cpm", scale = 1, exclude = NULL),
                       opt = list(extend = 0, paired = FALSE)) {
  pos <- bin_starts(geometry$bins, geometry$bin_size)
  cf <- rep(1, geometry$total)
  chr <- stats::setNames(lay$lengths, lay$names)
  left_out <- lay$names %in% norm$exclude
  sets <- lapply(seq_along(counts$counts), function(i) {
    raw <- counts$counts[[i]]
    n <- counts$counted[i] - sum(counts$chr_counted[left_out, i])
    length_i <- if (opt$extend > 0 && !opt$paired) opt$extend
                else if (counts$counted[i] > 0) counts$tallies[i, "span"] / counts$counted[i]
                else 0
    # Reads per million as raw / n * 1e6, the form the default always had.
    value <- if (n <= 0 && norm$normalize != "none") numeric(length(raw))
             else switch(norm$normalize,
                         none = raw,
                         cpm = , bpm = raw / n * 1e6,
                         rpkm = raw / n * (1e9 / geometry$bin_size),
                         rpgc = raw / n * (norm$egs / length_i))
    if (norm$scale != 1) value <- value * norm$scale
    genome_set(geometry$bin_size, chr, genome_raw = raw, genome_norm = value,
               genome_CF = cf, genome_pos = pos)
  })
  names(sets) <- result_names
  counted <- stats::setNames(as.double(counts$counted), result_names)
  if (isTRUE(opt$paired)) {
    dropped <- counts$tallies[, pair_reasons, drop = FALSE]
    dimnames(dropped) <- list(result_names, pair_reasons)
    attr(counted, "dropped") <- dropped
  }
  attr(sets, "counted") <- counted
  sets
}

# Columns of the native tallies: the summed length of the counted reads, the
# records of pairs seen, then the pairs that gave no fragment, by reason.
pair_reasons <- c("not_paired", "mate_unmapped", "other_chromosome", "improper",
                  "fragment_length")
# Then the reads of BED files on chromosomes the genome knows and on others.
tally_names <- c("span", "pair_records", pair_reasons, "known_reads", "unknown_reads")

# The files of a reading call: their paths, the names of their results, their
# formats and the reference of CRAM files.
read_inputs <- function(fn, files, format, reference = NULL) {
  files <- file_paths_arg(files, fn)
  if (!is.character(files) || !length(files) || anyNA(files) || any(!nzchar(files))) {
    abort(fn, "`files` must be a character vector of file names, a factor of them, or an Rsamtools BamFile or BamFileList (it is %s)",
          describe(files))
  }
  paths <- path.expand(unname(files))
  check_readable(paths, fn)
  formats <- read_formats(paths, format, fn)
  list(paths = paths, names = read_names(files), formats = formats,
       reference = check_reference(reference, paths, formats, fn))
}

# The reading options every reading function accepts, checked, with the
# named settings the native readers take as `settings`. The defaults are
# those of read_bins().
read_options <- function(fn, input, extend = 0, shift = 0, paired = FALSE, uniq = FALSE,
                         uniq_at = c("leftmost", "five_prime"), min_mapq = 0,
                         drop_duplicates = FALSE, count_at = c("overlap", "five_prime", "centre"),
                         flags_include = 0, flags_exclude = 2820,
                         strand = c("both", "forward", "reverse"), min_fragment = 0,
                         max_fragment = Inf, unpaired = c("drop", "single"),
                         centre_reads = FALSE, offset = NULL) {
  extend <- check_count(extend, fn, "extend", lower = 0)
  if (!is.numeric(shift) || length(shift) != 1 || !is_whole(shift) || abs(shift) > int_max) {
    abort(fn, "`shift` must be a single whole number (it is %s)", describe(shift))
  }
  paired <- check_flag(paired, fn, "paired")
  uniq <- if (is.logical(uniq) && length(uniq) == 1 && !is.na(uniq)) as.double(uniq)
          else check_count(uniq, fn, "uniq", lower = 0, what = "or TRUE/FALSE")
  uniq_at <- match_choice(uniq_at, c("leftmost", "five_prime"), fn, "uniq_at")
  min_mapq <- check_count(min_mapq, fn, "min_mapq", lower = 0, upper = 255)
  drop_duplicates <- check_flag(drop_duplicates, fn, "drop_duplicates")
  count_at <- match_choice(count_at, c("overlap", "five_prime", "centre"), fn, "count_at")
  flags_include <- check_count(flags_include, fn, "flags_include", lower = 0, upper = 4095,
                               what = "a sum of SAM flags")
  flags_exclude <- check_count(flags_exclude, fn, "flags_exclude", lower = 0, upper = 4095,
                               what = "a sum of SAM flags")
  strand <- match_choice(strand, c("both", "forward", "reverse"), fn, "strand")
  min_fragment <- check_count(min_fragment, fn, "min_fragment", lower = 0)
  if (!identical(max_fragment, Inf)) {
    max_fragment <- check_count(max_fragment, fn, "max_fragment", lower = 0, what = "or Inf")
  }
  if (max_fragment < min_fragment) {
    abort(fn, "`max_fragment` (%s) is below `min_fragment` (%s)", format(max_fragment),
          format(min_fragment))
  }
  unpaired <- match_choice(unpaired, c("drop", "single"), fn, "unpaired")
  centre_reads <- check_flag(centre_reads, fn, "centre_reads")
  offset <- check_offset(offset, fn)
  if (!paired) {
    if (min_fragment > 0 || is.finite(max_fragment)) {
      abort(fn, "`min_fragment` and `max_fragment` limit the fragments of pairs: they need `paired = TRUE`")
    }
    if (unpaired != "drop") abort(fn, "`unpaired` says what to do with pairs: it needs `paired = TRUE`")
    if (centre_reads && extend == 0) {
      abort(fn, "`centre_reads = TRUE` centres reads on their fragments: it needs `extend` or `paired = TRUE`")
    }
  }
  bed <- input$formats == "bed"
  if (any(bed)) {
    first_bed <- input$paths[bed][1]
    if (paired) abort(fn, "`paired = TRUE` needs BAM files; \"%s\" is a BED file", first_bed)
    if (flags_include != 0 || flags_exclude != 2820 || drop_duplicates) {
      abort(fn, paste("`flags_include`, `flags_exclude` and `drop_duplicates` select BAM flags;",
                      "\"%s\" is a BED file, which has none"), first_bed)
    }
  }
  list(extend = extend, paired = paired,
       settings = list(extend = extend, shift = as.double(shift), paired = paired, uniq = uniq,
                       uniq_five_prime = uniq_at == "five_prime", min_mapq = min_mapq,
                       drop_duplicates = drop_duplicates, count_at = count_at,
                       flags_include = flags_include, flags_exclude = flags_exclude,
                       strand = strand, min_fragment = min_fragment,
                       max_fragment = min(max_fragment, int_max), unpaired = unpaired,
                       centre_reads = centre_reads, offset_from = offset[1],
                       offset_to = offset[2]))
}

# The offset range: NULL (the whole read, c(0, 0) to the readers), one base
# or two, counted from the 5' end as 1 and from the 3' end as -1.
check_offset <- function(offset, fn) {
  if (is.null(offset)) return(c(0, 0))
  if (!is.numeric(offset) || !(length(offset) %in% 1:2) || !all(is_whole(offset)) ||
      any(offset == 0) || any(abs(offset) > int_max)) {
    abort(fn, paste("`offset` must be NULL or one or two whole numbers other than 0",
                    "(1 is a read's 5' base, -1 its 3' base) (it is %s)"), describe(offset))
  }
  offset <- rep_len(as.double(offset), 2)
  if (sign(offset[1]) == sign(offset[2]) && offset[2] < offset[1]) {
    abort(fn, "`offset` c(%s, %s) is an empty range: its second base comes before its first",
          format(offset[1]), format(offset[2]))
  }
  offset
}

# The genome of a reading call: the layout (names and lengths of the selected
# chromosomes), checked against every BAM header, with the chromosomes of its
# source before the selection as `all_names` and `all_lengths`. With
# `same_genome`, every BAM header must list the same chromosomes as the
# first, all of them and not only those counted.
#
# With `chr_style`, every name (of the layout, the headers, `chromosomes`) is
# taken in that style, and `style` of the result keeps it for the other names
# of the call.
read_genome <- function(fn, input, chr_lengths, chromosomes, chr_pattern, same_genome = FALSE,
                        chr_style = NULL) {
  lay <- read_layout(input$paths, input$formats, chr_lengths, fn, input$reference, chr_style)
  lay$style <- chr_style
  lay$all_names <- lay$names
  lay$all_lengths <- lay$lengths
  if (same_genome) check_same_genome(lay, input, fn)
  check_headers(lay, input$paths, input$formats, fn)
  lay <- select_chromosomes(lay, chromosomes, chr_pattern, fn)
  check_headers(lay, input$paths, input$formats, fn, selected = TRUE)
  lay
}

# Names of the results: the caller's, or the file names without extensions,
# made unique.
# `files` as paths: a factor's labels, or the paths of Rsamtools' BamFile and
# BamFileList, the list's names kept. The readers use the index beside each
# file, so a BamFile whose index lies elsewhere is refused rather than read
# with another index; its yieldSize does not apply (reads stream natively).
file_paths_arg <- function(files, fn) {
  if (is.factor(files)) {
    nm <- names(files)
    files <- as.character(files)
    names(files) <- nm
    return(files)
  }
  bam_file <- methods::is(files, "BamFile")
  if (!bam_file && !methods::is(files, "BamFileList")) return(files)
  need_packages(c("BiocGenerics", "Rsamtools"), fn, "reading an Rsamtools BamFile")
  each <- if (bam_file) list(files) else lapply(seq_along(files), function(i) files[[i]])
  if (!length(each)) abort(fn, "`files` is an empty BamFileList")
  paths <- vapply(each, function(b) as.character(BiocGenerics::path(b))[1], "")
  for (i in seq_along(each)) {
    index <- as.character(Rsamtools::index(each[[i]]))
    if (!length(index) || is.na(index[1]) || !nzchar(index[1])) next
    beside <- index_candidates(paths[i])
    if (!(normalizePath(index[1], mustWork = FALSE) %in%
          normalizePath(c(paths[i], beside), mustWork = FALSE))) {
      abort(fn, paste("the BamFile of \"%s\" names the index \"%s\", which is not beside it;",
                      "%s reads the index beside the file (%s): move or link it there"),
            paths[i], index[1], fn, paste0("\"", basename(beside[1:2]), "\"", collapse = " or "))
    }
  }
  if (!bam_file && !is.null(names(files))) names(paths) <- names(files)
  paths
}

# The index files the readers look for beside a BAM or CRAM file, in order.
index_candidates <- function(path) {
  stem <- sub("\\.[^./]*$", "", path)
  if (grepl("\\.cram$", path, ignore.case = TRUE)) return(c(paste0(path, ".crai"), paste0(stem, ".crai")))
  c(paste0(path, ".bai"), paste0(stem, ".bai"), paste0(path, ".csi"), paste0(stem, ".csi"))
}

read_names <- function(files) {
  base <- sub("\\.(bam|cram|bed|txt)$", "", sub("\\.(gz|bgz)$", "", basename(files)),
              ignore.case = TRUE)
  given <- names(files)
  if (!is.null(given)) base[!is.na(given) & nzchar(given)] <- given[!is.na(given) & nzchar(given)]
  make.unique(base)
}

check_readable <- function(paths, fn) {
  for (p in paths) {
    if (!file.exists(p)) abort(fn, "file \"%s\" does not exist", p)
    if (dir.exists(p)) abort(fn, "\"%s\" is a directory, not a file", p)
    if (file.access(p, 4) != 0) abort(fn, "file \"%s\" cannot be read (no permission)", p)
  }
}

read_formats <- function(paths, format, fn) {
  allowed <- c("auto", "bam", "cram", "bed")
  if (!is.character(format) || !(length(format) %in% c(1, length(paths))) || anyNA(format) ||
      !all(format %in% allowed)) {
    abort(fn, "`format` must be \"auto\", \"bam\", \"cram\" or \"bed\", once or once per file (it is %s)",
          describe(format))
  }
  format <- rep_len(format, length(paths))
  for (i in which(format == "auto")) {
    p <- paths[i]
    format[i] <- if (grepl("\\.bam$", p, ignore.case = TRUE)) "bam"
                 else if (grepl("\\.cram$", p, ignore.case = TRUE)) "cram"
                 else if (grepl("\\.(bed|txt)(\\.b?gz)?$", p, ignore.case = TRUE)) "bed"
                 else abort(fn, paste("cannot tell the format of \"%s\" from its name;",
                                      "give `format = \"bam\"`, `\"cram\"` or `\"bed\"`"), p)
  }
  format
}

# The FASTA file CRAM files are read with: needed for them, and only for them.
check_reference <- function(reference, paths, formats, fn) {
  cram <- which(formats == "cram")
  if (is.null(reference)) {
    if (length(cram)) {
      abort(fn, paste("\"%s\" is a CRAM file: give the FASTA file of the reference it was",
                      "made with as `reference`"), paths[cram[1]])
    }
    return(NULL)
  }
  if (!is.character(reference) || length(reference) != 1 || is.na(reference) ||
      !nzchar(reference)) {
    abort(fn, "`reference` must be NULL or the name of a FASTA file (it is %s)",
          describe(reference))
  }
  reference <- path.expand(reference)
  if (!file.exists(reference)) abort(fn, "`reference` file \"%s\" does not exist", reference)
  if (dir.exists(reference)) abort(fn, "`reference` \"%s\" is a directory, not a file", reference)
  if (file.access(reference, 4) != 0) {
    abort(fn, "`reference` file \"%s\" cannot be read (no permission)", reference)
  }
  reference
}

# Chromosome names and lengths of the layout, and the check that every BAM file
# agrees with them.
read_layout <- function(paths, formats, chr_lengths, fn, reference = NULL, chr_style = NULL) {
  headers <- lapply(seq_along(paths), function(i) {
    if (formats[i] == "bed") return(NULL)
    h <- .Call(C_reads_header, paths[i], reference)
    if (!is.null(h$problem)) abort(fn, "%s", h$problem)
    if (h$eof_missing) {
      warning(sprintf(paste("%s: \"%s\" has no end-of-file marker, so it may have been cut short",
                            "(its records are counted as far as they go; `samtools quickcheck` calls it truncated)"),
                      fn, paths[i]), call. = FALSE)
    }
    h$names <- styled_names(h$names, chr_style, fn, sprintf("the header of \"%s\"", paths[i]))
    h
  })
  if (!is.null(chr_lengths)) {
    if (methods::is(chr_lengths, "genome_set")) {
      lay <- list(names = chr_lengths@chr_names, lengths = chr_lengths@chr_lengths,
                  source = "`chr_lengths`")
    } else {
      if (!is.numeric(chr_lengths) || !length(chr_lengths) || is.null(names(chr_lengths))) {
        abort(fn, "`chr_lengths` must be a named numeric vector or a genome_set (it is %s)",
              describe(chr_lengths))
      }
      lay <- list(names = names(chr_lengths), lengths = as.double(unname(chr_lengths)),
                  source = "`chr_lengths`")
    }
  } else if (any(formats != "bed")) {
    first <- which(formats != "bed")[1]
    h <- headers[[first]]
    lay <- list(names = h$names, lengths = h$lengths,
                source = sprintf("the header of \"%s\"", paths[first]))
  } else {
    abort(fn, "`chr_lengths` is needed for BED files, which carry no chromosome lengths")
  }
  if (!length(lay$names)) abort(fn, "%s lists no chromosomes", lay$source)
  bad <- which(!is_whole(lay$lengths) | lay$lengths < 1 | lay$lengths > int_max)
  if (length(bad)) {
    abort(fn, "chromosome \"%s\" of %s has length %s; lengths must be whole numbers from 1 to %d",
          lay$names[bad[1]], lay$source, format(lay$lengths[bad[1]]), int_max)
  }
  if (anyNA(lay$names) || any(!nzchar(lay$names)) || anyDuplicated(lay$names)) {
    abort(fn, "the chromosome names of %s must be unique and not empty", lay$source)
  }
  lay$names <- styled_names(lay$names, chr_style, fn, lay$source)
  lay$headers <- headers
  lay
}

# The selected chromosomes, checked against every BAM header.
select_chromosomes <- function(lay, chromosomes, chr_pattern, fn) {
  keep <- seq_along(lay$names)
  if (!is.null(chromosomes)) {
    if (!is.character(chromosomes) || !length(chromosomes) || anyNA(chromosomes)) {
      abort(fn, "`chromosomes` must be NULL or a character vector of names (it is %s)",
            describe(chromosomes))
    }
    chromosomes <- chr_to_style(chromosomes, lay$style)
    missing <- setdiff(chromosomes, lay$names)
    if (length(missing)) {
      abort(fn, "chromosome \"%s\" is not in %s%s", missing[1], lay$source,
            style_hint(missing, lay$names, lay$style))
    }
    keep <- match(unique(chromosomes), lay$names)
  }
  if (!is.null(chr_pattern)) {
    if (!is.character(chr_pattern) || length(chr_pattern) != 1 || is.na(chr_pattern)) {
      abort(fn, "`chr_pattern` must be NULL or a single regular expression (it is %s)",
            describe(chr_pattern))
    }
    hit <- tryCatch(grepl(chr_pattern, lay$names[keep]),
                    error = function(e) abort(fn, "`chr_pattern` is not a valid regular expression: %s",
                                              conditionMessage(e)))
    keep <- keep[hit]
    if (!length(keep)) abort(fn, "`chr_pattern` (\"%s\") matches no chromosome of %s",
                             chr_pattern, lay$source)
  }
  lay$names <- lay$names[keep]
  lay$lengths <- lay$lengths[keep]
  lay
}

# Every BAM header against the layout before the selection of chromosomes
# (names in common, the same length for each of them: a chromosome left out of
# the count still tells two assemblies apart), and after it (`selected`):
# every chromosome counted.
check_headers <- function(lay, paths, formats, fn, selected = FALSE) {
  for (i in which(formats != "bed")) {
    h <- lay$headers[[i]]
    at <- match(lay$names, h$names)
    if (selected) {
      if (anyNA(at)) {
        missing <- lay$names[is.na(at)]
        abort(fn, "\"%s\" has no chromosome \"%s\" in its header (the layout comes from %s)%s",
              paths[i], missing[1], lay$source, style_hint(missing, h$names, lay$style))
      }
      next
    }
    if (all(is.na(at))) {
      names_disjoint(fn, sprintf("the header of \"%s\"", paths[i]), h$names, lay$source,
                     lay$names, lay$style)
    }
    differ <- which(!is.na(at) & h$lengths[at] != lay$lengths)
    if (length(differ)) {
      j <- differ[1]
      abort(fn, paste("\"%s\" has other chromosome lengths than %s: \"%s\" is %.0f bases there",
                      "and %.0f in %s; all files of one call must be aligned to one genome"),
            paths[i], lay$source, lay$names[j], h$lengths[at[j]], lay$lengths[j], lay$source)
    }
  }
}

# Bins touched by every region of the blacklist, as a raw vector: 1 for a
# blacklisted bin.
blacklist_mask <- function(blacklist, lay, geometry, fn) {
  regions <- layout_blacklist(blacklist, lay, fn)
  mask <- raw(geometry$total)
  j <- match(regions$chr, lay$names)
  ok <- !is.na(j) & regions$stop >= regions$start & regions$stop >= 1 &
    regions$start <= lay$lengths[j]
  if (!any(ok)) return(mask)
  j <- j[ok]
  bin_size <- geometry$bin_size
  first <- floor((pmax(regions$start[ok], 1) - 1) / bin_size)
  last <- floor((pmin(regions$stop[ok], lay$lengths[j]) - 1) / bin_size)
  n <- last - first + 1
  idx <- rep(geometry$first[j] + first, n) + sequence(n)
  mask[idx] <- as.raw(1)
  mask
}

# The blacklist's regions with their chromosomes named as the layout's: one
# that names none of the genome's chromosomes would blacklist nothing.
layout_blacklist <- function(blacklist, lay, fn) {
  regions <- blacklist_regions(blacklist, fn)
  regions$chr <- chr_to_style(regions$chr, lay$style)
  if (length(regions$chr) && !any(regions$chr %in% lay$all_names)) {
    names_disjoint(fn, "`blacklist`", regions$chr, lay$source, lay$all_names, lay$style)
  }
  regions
}

# chr, start, stop (1-based inclusive) of a blacklist in any of its forms.
blacklist_regions <- function(blacklist, fn) {
  if (is.character(blacklist)) {
    if (length(blacklist) != 1 || is.na(blacklist)) {
      abort(fn, "`blacklist` must be one BED file name, a data frame or a GRanges (it is %s)",
            describe(blacklist))
    }
    check_readable(path.expand(blacklist), fn)
    lines <- readLines(blacklist, warn = FALSE)
    lines <- lines[nzchar(lines) & !grepl("^(#|track|browser)", lines)]
    fields <- strsplit(lines, "[\t ]+")
    if (any(lengths(fields) < 3)) {
      abort(fn, "`blacklist` file \"%s\" must have at least three columns (chromosome, start, end)",
            blacklist)
    }
    start <- suppressWarnings(as.numeric(vapply(fields, `[`, "", 2)))
    stop <- suppressWarnings(as.numeric(vapply(fields, `[`, "", 3)))
    if (anyNA(start) || anyNA(stop)) {
      abort(fn, "`blacklist` file \"%s\" must have whole numbers in its columns 2 and 3", blacklist)
    }
    return(list(chr = vapply(fields, `[`, "", 1), start = start + 1, stop = stop))
  }
  if (methods::is(blacklist, "GRanges")) {
    return(list(chr = as.character(GenomicRanges::seqnames(blacklist)),
                start = as.double(GenomicRanges::start(blacklist)),
                stop = as.double(GenomicRanges::end(blacklist))))
  }
  if (!is.data.frame(blacklist)) {
    abort(fn, "`blacklist` must be a BED file name, a data frame or a GRanges (it is %s)",
          describe(blacklist))
  }
  check_data_frame(blacklist, fn, "blacklist", c("chr", "start"))
  stop_col <- stop_column(blacklist, fn, "blacklist")
  list(chr = as_chr_names(blacklist$chr, fn, "blacklist$chr"),
       start = check_coordinates(blacklist$start, fn, "blacklist$start"),
       stop = check_coordinates(blacklist[[stop_col]], fn, paste0("blacklist$", stop_col)))
}

# What read_bins shows as pieces of work are done (a piece is one chromosome
# of a BAM file or a whole BED file): the package's bar where one is wanted,
# otherwise, with `progress = TRUE`, a line now and then as messages, as a log
# wants them; NULL when nothing is shown. `update(done, total)` is called on
# R's thread by the native poll; `close()` ends a bar.
reads_progress <- function(progress, fmt, fn = "read_bins") {
  if (!progress) return(NULL)
  what <- if (all(fmt == 0L)) "chromosomes" else "pieces"
  # The total is known at the first poll; the display starts then. With no
  # line of the library to fall back on, a log gets progress lines.
  display <- NULL
  seen <- 0
  update <- function(done, total) {
    if (is.null(display)) {
      display <<- if (bar_wanted(progress)) progress_bar(total, fn)
                  else progress_lines(total, fn, paste(what, "read"))
    }
    display$tick(done - seen)
    seen <<- done
  }
  list(update = update, close = function() if (!is.null(display)) display$done())
}

# Counts in this process on the pool's threads, R's thread polling for
# interrupts and progress. What stopped the poll is raised again here, once
# the native code has cleaned up: an interrupt as R's own interrupt, an error
# as that error.
count_reads <- function(paths, fmt, lay, geometry, settings, mask, threads, progress, fn,
                        reference = NULL) {
  if (!is.null(progress)) on.exit(progress$close(), add = TRUE)
  layout <- list(names = lay$names, lengths = as.double(lay$lengths),
                 bin_size = geometry$bin_size, first_bin = geometry$first, mask = mask,
                 aliases = layout_aliases(lay$names, lay$all_names %||% lay$names, lay$style))
  res <- .Call(C_reads_count, paths, fmt, layout, settings, as.integer(threads),
               if (!is.null(progress)) progress$update, environment(), reference)
  if (is.null(res$counts)) {
    raise_stopped(res, fn)
  }
  colnames(res$tallies) <- tally_names
  res
}

# R's interrupt raised again: handlers of interrupts see the condition, and
# without one the computation ends at the top level, as at a user's Ctrl-C.
raise_interrupt <- function(cond) {
  signalCondition(cond)
  invokeRestart("abort")
}

# BAM files through the runner: one task per chromosome, each counting that
# chromosome of every BAM file on its worker; BED files are read here.
count_in_tasks <- function(paths, fmt, lay, geometry, settings, mask, BPPARAM, threads,
                           progress, fn, reference = NULL) {
  bam <- which(fmt == 0L)
  tasks <- lapply(seq_along(lay$names), function(j) {
    chr <- bin_geometry(lay$lengths[j], geometry$bin_size)
    list(name = lay$names[j], length = lay$lengths[j], first_bin = chr$first,
         mask = if (!is.null(mask)) mask[geometry$first[j] + seq_len(geometry$bins[j])],
         aliases = layout_aliases(lay$names[j], lay$names[j], lay$style))
  })
  display <- reads_progress(progress, fmt[bam], fn = fn)
  if (!is.null(display)) on.exit(display$close(), add = TRUE)
  done <- 0L
  res <- vector("list", length(tasks))
  run_tasks(tasks, reads_task, paths = worker_paths(paths[bam]), bin_size = geometry$bin_size,
            settings = settings, reference = worker_paths(reference),
            threads = task_threads(BPPARAM), BPPARAM = BPPARAM,
            fn = fn, label = function(task) sprintf("chromosome %s", task$name),
            order = order(-lay$lengths), collect = function(i, value) {
              res[[i]] <<- value
              done <<- done + 1L
              if (!is.null(display)) display$update(done, length(tasks))
            })
  counts <- vector("list", length(paths))
  counted <- numeric(length(paths))
  chr_counted <- matrix(0, length(lay$names), length(paths))
  tallies <- matrix(0, length(paths), length(tally_names), dimnames = list(NULL, tally_names))
  unknown_names <- character(length(paths))
  for (k in seq_along(bam)) {
    counts[[bam[k]]] <- unlist(lapply(res, function(r) r$counts[[k]]), use.names = FALSE)
    counted[bam[k]] <- sum(vapply(res, function(r) r$counted[k], 1))
    chr_counted[, bam[k]] <- vapply(res, function(r) r$counted[k], 1)
    tallies[bam[k], ] <- Reduce(`+`, lapply(res, function(r) r$tallies[k, ]))
  }
  bed <- which(fmt == 1L)
  if (length(bed)) {
    local <- count_reads(paths[bed], fmt[bed], lay, geometry, settings, mask, threads,
                         reads_progress(progress, fmt[bed]), fn, reference)
    counts[bed] <- local$counts
    counted[bed] <- local$counted
    chr_counted[, bed] <- local$chr_counted
    tallies[bed, ] <- local$tallies
    unknown_names[bed] <- local$unknown_names
  }
  list(counts = counts, counted = counted, chr_counted = chr_counted, tallies = tallies,
       unknown_names = unknown_names)
}

# A task of count_in_tasks(): one chromosome of every BAM file.
reads_task <- function(task, paths, bin_size, settings, reference, threads) {
  layout <- list(names = task$name, lengths = task$length, bin_size = bin_size,
                 first_bin = task$first_bin, mask = task$mask, aliases = task$aliases)
  res <- .Call(C_reads_count, paths, integer(length(paths)), layout, settings, as.integer(threads),
               NULL, globalenv(), reference)
  if (is.null(res$counts)) stop("interrupted")
  list(counts = res$counts, counted = res$counted, tallies = res$tallies)
}

# Paths as workers take them: absolute, since a worker's working directory
# need not be this process's (a batchtools job's is its registry's).
worker_paths <- function(paths) {
  if (is.null(paths)) return(NULL)
  normalizePath(paths, mustWork = FALSE)
}
