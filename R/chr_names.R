# Chromosome names across inputs. UCSC names carry "chr" ("chr1", "chrX",
# "chrM"), Ensembl's do not ("1", "X", "MT"). Only names of chromosomes are
# mapped between the two: numbered ones (with an arm or letter: "2L", "4b"),
# X, Y, W, Z, Roman numerals (yeast) and the mitochondrion (chrM, chrMT, MT or
# M); scaffolds and others ("chrUn_gl000220", "KI270728.1", "chrEBV") keep
# their names, whose spelling differs between the two in ways no rule gives.

chr_styles <- c("UCSC", "Ensembl")
mito_spellings <- c("chrM", "chrMT", "MT", "M")
chr_core <- "^([0-9]+[A-Za-z]?|[XYWZ]|[IVX]+)$"

chr_style_arg <- function(chr_style, fn) {
  if (is.null(chr_style)) return(NULL)
  if (!is.character(chr_style) || length(chr_style) != 1 || is.na(chr_style) ||
      !(chr_style %in% chr_styles)) {
    abort(fn, paste("`chr_style` must be NULL (names as they are), \"UCSC\" (\"chr1\", \"chrM\")",
                    "or \"Ensembl\" (\"1\", \"MT\") (it is %s)"), describe(chr_style))
  }
  chr_style
}

# Names in `style`; NULL leaves them as they are.
chr_to_style <- function(x, style) {
  if (is.null(style) || !length(x)) return(x)
  bare <- sub("^chr", "", x)
  core <- grepl(chr_core, bare) & (bare != x | grepl(chr_core, x))
  out <- x
  out[core] <- if (style == "UCSC") paste0("chr", bare[core]) else bare[core]
  mito <- x %in% mito_spellings
  out[mito] <- if (style == "UCSC") "chrM" else "MT"
  out
}

# Every name that `style` maps to each of `names` (names in that style), the
# name itself first: a list with one character vector per name.
chr_spellings <- function(names, style) {
  if (is.null(style)) return(as.list(names))
  lapply(names, function(t) {
    cand <- unique(c(t, paste0("chr", t), sub("^chr", "", t),
                     if (t %in% mito_spellings) mito_spellings))
    cand[chr_to_style(cand, style) == t]
  })
}

# The names of one input in the call's style, checked: two of its names that
# become one are an error naming them and the input.
styled_names <- function(x, style, fn, what) {
  if (is.null(style)) return(x)
  out <- chr_to_style(x, style)
  dup <- which(duplicated(out) & !duplicated(x))
  if (length(dup)) {
    both <- x[out == out[dup[1]]]
    abort(fn, paste("%s has both \"%s\" and \"%s\", which are one chromosome (\"%s\") with",
                    "`chr_style = \"%s\"`"), what, both[1], both[2], out[dup[1]], style)
  }
  out
}

# The style most of the names are in.
guess_style <- function(x) {
  if (length(x) && mean(startsWith(x, "chr")) < 0.5) "Ensembl" else "UCSC"
}

# A few names for a message.
few_names <- function(x, n = 4) {
  x <- unique(x)
  paste0(paste0("\"", utils::head(x, n), "\"", collapse = ", "), if (length(x) > n) ", ..." else "")
}

# Words to add to a message about names of `x` missing from `y` when the two
# would meet in the other style: the `chr_style` that maps them, or, for a
# function without that argument (`arg = FALSE`), the names to rename to.
style_hint <- function(x, y, style, arg = TRUE) {
  if (!is.null(style)) return("")
  for (s in unique(c(guess_style(y), chr_styles))) {
    if (any(chr_to_style(x, s) %in% chr_to_style(y, s))) {
      if (!arg) {
        return(sprintf(paste0("; they are the same chromosomes named in another style: rename",
                              " them to %s names (`chr_style = \"%s\"` does it where files",
                              " are read)"),
                       s, s))
      }
      return(sprintf(paste0("; they are the same chromosomes named in another style: give",
                            " `chr_style = \"%s\"` to map every input's names to %s names"), s, s))
    }
  }
  ""
}

# The error of an input whose chromosome names share none with another's.
names_disjoint <- function(fn, what, x, other, y, style, arg = TRUE) {
  hint <- style_hint(x, y, style, arg)
  if (!nzchar(hint)) {
    hint <- if (is.null(style)) "; they are not of one genome"
            else sprintf(" (after `chr_style = \"%s\"`); they are not of one genome", style)
  }
  abort(fn, "the chromosome names of %s (%s) share none with those of %s (%s)%s", what,
        few_names(x), other, few_names(y), hint)
}

# The other spellings of the genome's chromosomes the native readers take
# (see the layout's aliases there): every spelling `style` maps to one of
# `all_names` besides the counted names themselves, standing for the
# chromosome's 0-based place among the counted `names`, or -1 when it is not
# counted.
layout_aliases <- function(names, all_names, style) {
  at <- match(all_names, names) - 1L
  at[is.na(at)] <- -1L
  sp <- chr_spellings(all_names, style)
  alias <- unlist(sp, use.names = FALSE)
  chr <- rep(at, lengths(sp))
  keep <- !(alias %in% names)
  list(names = alias[keep], chr = as.integer(chr[keep]))
}

# BED files whose every read lies on a chromosome the genome does not know.
check_bed_names <- function(chr_reads, unknown_names, input, lay, fn) {
  if (is.null(chr_reads)) return(invisible())
  for (i in which(input$formats == "bed")) {
    if (chr_reads[i, 1] == 0 && chr_reads[i, 2] > 0) {
      seen <- strsplit(unknown_names[i], "\t", fixed = TRUE, useBytes = TRUE)[[1]]
      names_disjoint(fn, sprintf("\"%s\"", input$paths[i]), seen, lay$source, lay$all_names,
                     lay$style)
    }
  }
  invisible()
}

