# Pictures: the one way every plot function of the package draws. With no
# file it draws on the current device (an open device, a knitr chunk, the
# default device of the session); with a file it writes PNG, PDF or SVG by
# the file's extension, through a temporary file beside the target that
# replaces it only once the device has closed and the file has been checked
# whole. A failed drawing (margins too large for the size, a full disk)
# leaves the old file as it was, and two processes drawing to one path leave
# one whole picture, the last one's.

# Colours of Okabe and Ito (2008), told apart under the common forms of
# colour blindness; black last, for an eighth series.
okabe_ito <- function(n = 8) {
  cols <- c(orange = "#E69F00", sky_blue = "#56B4E9", green = "#009E73", yellow = "#F0E442",
            blue = "#0072B2", vermillion = "#D55E00", purple = "#CC79A7", black = "#000000")
  rep_len(unname(cols), n)
}

# The series colours of the package's pictures, in the order series get them:
# the Okabe-Ito colours without yellow (too pale on white for lines) first.
series_colours <- function(n) {
  rep_len(okabe_ito()[c(5, 6, 3, 1, 7, 2, 8, 4)], n)
}

# The picture formats by extension, with the bytes every complete file of the
# format starts and ends with (an end cut short by a full disk fails the
# second check).
picture_formats <- list(
  png = list(start = as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)),
             end = as.raw(c(0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82))),
  pdf = list(start = charToRaw("%PDF-"), end = charToRaw("%%EOF")),
  svg = list(start = NULL, end = charToRaw("</svg>"))
)

# The picture arguments every plot function takes, checked: the file (NULL
# for the current device) with its format, and the size in pixels at `res`
# pixels per inch (PDF and SVG are width / res by height / res inches).
picture_args <- function(fn, file, width, height, res) {
  size <- function(x, arg, lower, upper) {
    if (!is.numeric(x) || length(x) != 1 || !is_whole(x) || x < lower || x > upper) {
      abort(fn, "`%s` must be a single whole number from %s to %s (it is %s)", arg,
            format(lower), format(upper, big.mark = ","), describe(x))
    }
    as.double(x)
  }
  width <- size(width, "width", 16, 20000)
  height <- size(height, "height", 16, 20000)
  res <- size(res, "res", 18, 1200)
  if (is.null(file)) return(list(file = NULL, width = width, height = height, res = res))
  if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file)) {
    abort(fn, "`file` must be NULL (the current device) or the path of a .png, .pdf or .svg file (it is %s)",
          describe(file))
  }
  file <- path.expand(file)
  ext <- tolower(tools::file_ext(file))
  if (!ext %in% names(picture_formats)) {
    abort(fn, "`file` \"%s\" must end in .png, .pdf or .svg, the formats pictures are written in",
          file)
  }
  if (dir.exists(file)) abort(fn, "`file` \"%s\" is a folder, not a file", file)
  dir <- dirname(file)
  if (!dir.exists(dir)) abort(fn, "the folder \"%s\" of `file` does not exist", dir)
  if (file.access(dir, 2) != 0) abort(fn, "the folder \"%s\" of `file` cannot be written to", dir)
  if (ext == "svg" && !capabilities("cairo")) {
    abort(fn, "this R cannot write SVG files (it was built without cairo): write a .png or .pdf file")
  }
  if (ext == "png" && !capabilities("png") && !capabilities("cairo")) {
    abort(fn, "this R cannot write PNG files (no png or cairo capability): write a .pdf file")
  }
  list(file = file, format = ext, width = width, height = height, res = res)
}

# Draws `draw()` as `pic` (from picture_args) says. Returns the file's full
# path, or NULL when drawn on the current device. Errors while drawing or
# writing name `fn`; the graphical parameters of the current device are
# restored afterwards.
draw_picture <- function(fn, pic, draw) {
  if (is.null(pic$file)) {
    if (grDevices::dev.cur() == 1L) grDevices::dev.new()
    # The device's parameters as they were, but those that describe the plot
    # just drawn, so that the caller can add to it.
    op <- graphics::par(no.readonly = TRUE)
    op <- op[setdiff(names(op), c("usr", "plt", "pin", "fig", "fin", "mfg"))]
    on.exit(graphics::par(op), add = TRUE)
    tryCatch(draw(), error = function(e) {
      abort(fn, "the picture could not be drawn on the current device: %s", conditionMessage(e))
    })
    return(invisible(NULL))
  }
  tmp <- tempfile(paste0(".", basename(pic$file), "."), tmpdir = dirname(pic$file),
                  fileext = paste0(".", pic$format))
  on.exit(unlink(tmp), add = TRUE)
  before <- grDevices::dev.cur()
  opened <- open_picture(fn, pic, tmp)
  on.exit(if (opened %in% grDevices::dev.list()) grDevices::dev.off(opened), add = TRUE,
          after = FALSE)
  on.exit(if (before %in% grDevices::dev.list()) grDevices::dev.set(before), add = TRUE)
  tryCatch(draw(), error = function(e) {
    abort(fn, "the picture could not be drawn at %.0f x %.0f pixels (\"%s\" is left as it was): %s",
          pic$width, pic$height, pic$file, conditionMessage(e))
  })
  closed <- tryCatch({
    grDevices::dev.off(opened)
    TRUE
  }, error = function(e) conditionMessage(e))
  if (!isTRUE(closed)) {
    abort(fn, "the picture could not be written to \"%s\" (it is left as it was): %s",
          pic$file, closed)
  }
  check_picture_file(fn, tmp, pic)
  if (!file.rename(tmp, pic$file)) {
    abort(fn, "the picture could not be moved over \"%s\" (it is left as it was)", pic$file)
  }
  normalizePath(pic$file)
}

# Opens the device of the picture's format on `path`; returns its number.
open_picture <- function(fn, pic, path) {
  inches <- c(pic$width, pic$height) / pic$res
  ok <- tryCatch({
    switch(pic$format,
           png = if (capabilities("cairo")) {
             grDevices::png(path, width = pic$width, height = pic$height, res = pic$res,
                            type = "cairo")
           } else {
             grDevices::png(path, width = pic$width, height = pic$height, res = pic$res)
           },
           pdf = grDevices::pdf(path, width = inches[1], height = inches[2], onefile = TRUE,
                                useDingbats = FALSE),
           svg = grDevices::svg(path, width = inches[1], height = inches[2], onefile = TRUE))
    TRUE
  }, error = function(e) conditionMessage(e), warning = function(w) conditionMessage(w))
  if (!isTRUE(ok)) {
    abort(fn, "a %s device could not be opened beside \"%s\": %s", toupper(pic$format),
          pic$file, ok)
  }
  grDevices::dev.cur()
}

# A picture written whole: not empty, starting and ending with its format's
# bytes. A full disk can leave a file cut short that the device never
# reported.
check_picture_file <- function(fn, path, pic) {
  size <- file.size(path)
  f <- picture_formats[[pic$format]]
  whole <- !is.na(size) && size > 0
  if (whole) {
    con <- file(path, "rb")
    head <- readBin(con, "raw", 16)
    close(con)
    tail_at <- max(0, size - 64)
    con <- file(path, "rb")
    if (tail_at > 0) invisible(readBin(con, "raw", tail_at))
    tail <- readBin(con, "raw", 64)
    close(con)
    whole <- (is.null(f$start) || identical(head[seq_along(f$start)], f$start)) &&
      bytes_within(f$end, tail)
  }
  if (!whole) {
    abort(fn, paste("the %s file written for \"%s\" is empty or cut short (is the disk full?);",
                    "\"%s\" is left as it was"), toupper(pic$format), pic$file, pic$file)
  }
  invisible(TRUE)
}

bytes_within <- function(needle, haystack) {
  n <- length(needle)
  if (length(haystack) < n) return(FALSE)
  for (i in seq_len(length(haystack) - n + 1)) {
    if (identical(haystack[i:(i + n - 1)], needle)) return(TRUE)
  }
  FALSE
}
