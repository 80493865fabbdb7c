# Argument checks shared by the user-facing functions. Each error names the
# function the user called and the argument, in the user's terms, so that the
# entry points only ever see input they can take.

abort <- function(fn, fmt, ...) {
  stop(sprintf(paste0("%s: ", fmt), fn, ...), call. = FALSE)
}

# The suggested packages from CRAN; every other one comes from Bioconductor.
# Debian names them r-cran-* and r-bioc-*, in lower case.
cran_packages <- c("batchtools", "knitr", "locfit", "progress", "rmarkdown", "statmod", "testthat",
                   "withr")

debian_package <- function(pkg) {
  paste0(if (pkg %in% cran_packages) "r-cran-" else "r-bioc-", tolower(pkg))
}

# Suggested packages, which `why` needs, or an error of `fn` naming every one
# that is missing and the Debian packages that install them.
need_packages <- function(pkgs, fn, why) {
  missing <- pkgs[!vapply(pkgs, requireNamespace, TRUE, quietly = TRUE)]
  if (length(missing)) {
    abort(fn, "%s needs the package%s %s, which %s not installed (on Debian: apt-get install %s)",
          why, if (length(missing) > 1) "s" else "", paste(missing, collapse = ", "),
          if (length(missing) > 1) "are" else "is",
          paste(vapply(missing, debian_package, ""), collapse = " "))
  }
  invisible(TRUE)
}

# How a wrong value is shown in a message: short, and never the whole vector.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.environment(x)) return("an environment")
  if (isS4(x)) return(sprintf("an object of class %s", class(x)[1]))
  if (is.data.frame(x)) return(sprintf("a data frame with %d rows", nrow(x)))
  if (!is.atomic(x)) return(sprintf("a %s of length %d", class(x)[1], length(x)))
  if (length(x) == 0) return(sprintf("an empty %s vector", typeof(x)))
  if (length(x) > 1) return(sprintf("a %s vector of length %d", typeof(x), length(x)))
  if (is.character(x)) return(sprintf("\"%s\"", x))
  format(x)
}

int_max <- .Machine$integer.max

is_whole <- function(x) is.numeric(x) & !is.na(x) & is.finite(x) & x == trunc(x)

# A single whole number in [lower, upper]; returned as a double.
check_count <- function(x, fn, arg, lower = 1, upper = int_max, what = NULL) {
  if (!is.numeric(x) || length(x) != 1 || !is_whole(x) || x < lower || x > upper) {
    range <- if (upper == int_max) sprintf("at least %s", format(lower))
             else sprintf("from %s to %s", format(lower), format(upper))
    abort(fn, "`%s` must be a single whole number %s%s (it is %s)", arg, range,
          if (is.null(what)) "" else paste0(", ", what), describe(x))
  }
  as.double(x)
}

check_flag <- function(x, fn, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    abort(fn, "`%s` must be TRUE or FALSE (it is %s)", arg, describe(x))
  }
  x
}

check_function <- function(x, fn, arg) {
  if (!is.function(x)) abort(fn, "`%s` must be a function (it is %s)", arg, describe(x))
  x
}

check_environment <- function(x, fn, arg) {
  if (!is.environment(x)) abort(fn, "`%s` must be an environment (it is %s)", arg, describe(x))
  x
}

# Whole numbers without NA that fit R's integers; returned as an integer vector.
check_integers <- function(x, fn, arg, min_len = 0) {
  if (!is.numeric(x) || length(x) < min_len) {
    abort(fn, "`%s` must be a numeric vector%s (it is %s)", arg,
          if (min_len > 0) sprintf(" of at least %d values", min_len) else "", describe(x))
  }
  # Integers are whole and in range: only NA can be wrong, and the test over a
  # genome's worth of them makes no temporary vectors. For doubles, NA and NaN
  # make `ok` NA and infinities fail the range: half the temporaries of
  # is_whole(), whose garbage a genome's worth of values would pile up.
  bad <- if (is.integer(x)) {
    if (anyNA(x)) which(is.na(x))
  } else {
    ok <- abs(x) <= int_max & x == trunc(x)
    if (!isTRUE(all(ok))) which(!ok | is.na(ok))
  }
  if (length(bad)) {
    abort(fn, "`%s` must hold whole numbers within R's integer range, without NA; element %d is %s",
          arg, bad[1], format(x[bad[1]]))
  }
  as.integer(x)
}

check_data_frame <- function(x, fn, arg, columns) {
  if (!is.data.frame(x)) abort(fn, "`%s` must be a data frame (it is %s)", arg, describe(x))
  missing <- setdiff(columns, names(x))
  if (length(missing)) {
    abort(fn, "`%s` must have the column%s %s (it has %s)", arg,
          if (length(missing) > 1) "s" else "", paste0("`", missing, "`", collapse = ", "),
          if (length(names(x))) paste0("`", names(x), "`", collapse = ", ") else "none")
  }
  x
}

# Either `stop` or `end` names a region's last base.
stop_column <- function(x, fn, arg) {
  if ("stop" %in% names(x)) return("stop")
  if ("end" %in% names(x)) return("end")
  abort(fn, "`%s` must have a column `stop` (or `end`) with each region's last base", arg)
}

check_coordinates <- function(x, fn, arg) {
  if (!is.numeric(x)) {
    abort(fn, "`%s` must be numeric (it is %s)", arg, describe(x))
  }
  as.double(x)
}

# Chromosome names as text: factors and numbers are matched by their labels.
as_chr_names <- function(x, fn, arg) {
  if (!(is.character(x) || is.factor(x) || is.numeric(x) || is.logical(x) && all(is.na(x)))) {
    abort(fn, "`%s` must hold chromosome names (it is %s)", arg, describe(x))
  }
  as.character(x)
}

# Runs `expr` with the console output silenced unless `progress` is TRUE. The
# diversion is undone on the way out whether `expr` returns or fails, so an error
# in a closure never leaves the console sunk.
with_progress <- function(progress, expr) {
  if (progress) return(expr)
  con <- file(nullfile(), open = "w")
  depth <- sink.number()
  sink(con)
  on.exit({
    while (sink.number() > depth) sink()
    close(con)
  }, add = TRUE)
  expr
}

# Runs `expr` on the stream of `seed` (the Mersenne-Twister state set.seed()
# makes, with inversion and rejection sampling) and restores the caller's
# generator state afterwards, so example data never disturbs a session's stream.
with_seed <- function(seed, expr) {
  restore <- save_rng()
  on.exit(restore(), add = TRUE)
  assign(".Random.seed", rng_state(seed), envir = globalenv())
  expr
}

# The `.Random.seed` that set.seed(seed) gives under RNGkind(kind, "Inversion",
# "Rejection"), made here rather than by setting the session's generator: R's
# seeding scrambles the seed with 50 steps of the congruential generator
# 69069 s + 1 (mod 2^32), then fills the state from its next steps
# (L'Ecuyer's, skipping values not below its second modulus; the
# Mersenne-Twister's first entry is then its position, 624). A test checks it
# against set.seed(). Exact in doubles: the products stay below 2^49.
rng_state <- function(seed, kind = c("Mersenne-Twister", "L'Ecuyer-CMRG")) {
  kind <- match.arg(kind)
  step <- function(x) (69069 * x + 1) %% 4294967296
  s <- as.double(as.integer(seed)) %% 4294967296
  for (j in 1:50) s <- step(s)
  n <- if (kind == "Mersenne-Twister") 625 else 6
  v <- numeric(n)
  for (j in seq_len(n)) {
    s <- step(s)
    if (kind == "L'Ecuyer-CMRG") while (s >= 4294944443) s <- step(s)
    v[j] <- s
  }
  if (kind == "Mersenne-Twister") v[1] <- 624
  c(if (kind == "Mersenne-Twister") 10403L else 10407L,
    as.integer(ifelse(v >= 2147483648, v - 4294967296, v)))
}
