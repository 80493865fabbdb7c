# deeptools as the oracle of the quality control: its command-line tools, and
# its Python functions called on the same numbers where its text output
# rounds them. Tests that use it skip when it is missing.

# The Python deeptools runs on (the interpreter of its scripts), or "" when
# deeptools is not installed.
deeptools_python <- function() {
  script <- Sys.which("multiBamSummary")
  if (!nzchar(script)) return("")
  first <- readLines(script, n = 1, warn = FALSE)
  py <- sub("^#!\\s*", "", first)
  py <- strsplit(py, " ")[[1]][1]
  if (!file.exists(py)) return("")
  ok <- suppressWarnings(system2(py, c("-c", shQuote("import deeptools.correlation")),
                                 stdout = FALSE, stderr = FALSE))
  if (ok != 0) "" else py
}

skip_without_deeptools <- function() {
  skip_if(under_valgrind(), "deeptools runs its own Python, nothing for valgrind to see")
  skip_if(!nzchar(deeptools_python()), "deeptools is not installed")
}

# Runs a deeptools tool (or, with `python`, a Python snippet with the
# arguments) and fails the test with its output when it fails.
run_deeptools <- function(tool, args, python = NULL) {
  out <- tempfile()
  status <- if (is.null(python)) {
    system2(Sys.which(tool), args, stdout = out, stderr = out)
  } else {
    code <- tempfile(fileext = ".py")
    writeLines(python, code)
    system2(deeptools_python(), c(code, args), stdout = out, stderr = out)
  }
  text <- readLines(out, warn = FALSE)
  if (status != 0) stop(sprintf("%s failed:\n%s", tool, paste(text, collapse = "\n")))
  invisible(text)
}

# The lines of Python output "key value value ..." as a named list of
# numbers, one element per line, named by the line's first words.
python_numbers <- function(lines, keys = 1) {
  parts <- strsplit(lines, " ")
  out <- lapply(parts, function(p) as.numeric(p[-seq_len(keys)]))
  names(out) <- vapply(parts, function(p) paste(p[seq_len(keys)], collapse = " "), "")
  out
}

# Compares two numbers vectors to a relative tolerance, NaN with NA.
expect_close <- function(object, expected, tolerance = 1e-9, ...) {
  object <- as.double(object)
  expected <- as.double(expected)
  expect_identical(is.na(object), is.na(expected), ...)
  ok <- !is.na(expected)
  expect_equal(object[ok], expected[ok], tolerance = tolerance, ...)
}

# A 2bit file (UCSC's packed genome, which deeptools' computeGCBias reads) of
# named sequences: runs of N as its N blocks, lower case as its mask blocks.
write_2bit <- function(seqs, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  u32 <- function(x) writeBin(as.integer(x), con, size = 4, endian = "little")
  runs <- function(hit) {
    r <- rle(hit)
    ends <- cumsum(r$lengths)
    starts <- ends - r$lengths
    list(start = starts[r$values], size = r$lengths[r$values])
  }
  recs <- lapply(seqs, function(s) {
    chars <- strsplit(s, "")[[1]]
    list(n = runs(chars %in% c("N", "n")), mask = runs(chars != toupper(chars)),
         codes = c(T = 0L, C = 1L, A = 2L, G = 3L)[toupper(chars)], len = length(chars))
  })
  index_size <- sum(1 + nchar(names(seqs)) + 4)
  sizes <- vapply(recs, function(r) {
    4 + 4 + 8 * length(r$n$start) + 4 + 8 * length(r$mask$start) + 4 + ceiling(r$len / 4)
  }, 1)
  offsets <- 16 + index_size + c(0, cumsum(sizes))[seq_along(recs)]
  u32(c(0x1A412743, 0, length(seqs), 0))
  for (i in seq_along(seqs)) {
    writeBin(as.raw(nchar(names(seqs)[i])), con)
    writeBin(charToRaw(names(seqs)[i]), con)
    u32(offsets[i])
  }
  for (r in recs) {
    u32(c(r$len, length(r$n$start), r$n$start, r$n$size, length(r$mask$start), r$mask$start,
          r$mask$size, 0))
    codes <- r$codes
    codes[is.na(codes)] <- 0L
    codes <- c(codes, integer((4 - length(codes) %% 4) %% 4))
    m <- matrix(codes, 4)
    writeBin(as.raw(m[1, ] * 64L + m[2, ] * 16L + m[3, ] * 4L + m[4, ]), con)
  }
  invisible(path)
}
