# A minimal genome set for driving the entry points directly. The library reads
# slots by name and checks no class, so any S4 class with these slots serves.
test_set_env <- new.env()
methods::setClass("tolvar_test_set",
  representation(bin_size = "numeric", chr_lengths = "numeric", chr_names = "character",
                 genome_pos = "numeric", genome_raw = "numeric", genome_norm = "numeric",
                 genome_CF = "numeric"),
  where = test_set_env)

# Bins per chromosome, in genome order.
bins_per_chr <- function(chr_lengths, bin_size) ceiling(chr_lengths / bin_size)

# A set over `chr_lengths` with random series unless given. `genome_pos` is each
# bin's first base, as a binned genome records it.
make_set <- function(chr_lengths, bin_size = 10, raw = NULL, norm = NULL, cf = NULL,
                     pos = NULL, chr_names = paste0("chr", seq_along(chr_lengths))) {
  nb <- sum(bins_per_chr(chr_lengths, bin_size))
  if (is.null(pos)) {
    pos <- unlist(lapply(bins_per_chr(chr_lengths, bin_size),
                         function(b) (seq_len(b) - 1) * bin_size + 1))
  }
  methods::new("tolvar_test_set",
    bin_size = bin_size, chr_lengths = as.double(chr_lengths), chr_names = chr_names,
    genome_pos = as.double(if (length(pos)) pos else numeric()),
    genome_raw = as.double(if (is.null(raw)) stats::rpois(nb, 5) else raw),
    genome_norm = as.double(if (is.null(norm)) stats::runif(nb) else norm),
    genome_CF = as.double(if (is.null(cf)) stats::runif(nb, 0.5, 1.5) else cf))
}

# The callback block in argument order, with every environment the global one.
callbacks <- function(math = mean, variance = stats::var, test_a = stats::t.test,
                      test_b = stats::wilcox.test, env = globalenv()) {
  list(test_a_env = env, test_a = test_a, variance_env = env, variance = variance,
       math_env = env, math = math, test_b = test_b, test_b_env = env)
}

call_profile <- function(set1, set2 = NULL, width, step = NA, value_kind = 2, aux = NULL,
                         cb = callbacks()) {
  .Call("profile", value_kind, aux, step, width, set1, set2,
        cb$test_a_env, cb$test_a, cb$variance_env, cb$variance, cb$math_env, cb$math,
        cb$test_b, cb$test_b_env, PACKAGE = "TOLVAR")
}

call_roiprofile <- function(set1, set2 = NULL, rois, chr_ids, chr_offsets, value_kind = 2,
                            aux = NULL, cb = callbacks()) {
  .Call("roiprofile", aux, value_kind, rois, chr_offsets, set1, set2,
        cb$test_a_env, cb$test_a, cb$variance_env, cb$variance, cb$math_env, cb$math,
        cb$test_b, cb$test_b_env, chr_ids, PACKAGE = "TOLVAR")
}

# Output of an expression as the console shows it, warnings silenced.
console_of <- function(expr) {
  paste(utils::capture.output(invisible(suppressWarnings(expr))), collapse = "\n")
}

# The value of an expression, its console output swallowed.
quiet <- function(expr) {
  value <- NULL
  utils::capture.output(value <- expr)
  value
}

# Series holding each bin's global index, and closures through which a row's
# norm1 column reports its first bin and variance1 its last.
indexed_set <- function(chr_lengths, bin_size) {
  nb <- sum(bins_per_chr(chr_lengths, bin_size))
  make_set(chr_lengths, bin_size, raw = seq_len(nb) - 1, norm = seq_len(nb) - 1,
           cf = rep(1, nb))
}
range_callbacks <- callbacks(math = function(x) if (length(x)) min(x) else -99,
                             variance = function(x) if (length(x)) max(x) else -99)

# Whether this R runs under valgrind (it preloads its own library).
under_valgrind <- function() grepl("vgpreload", Sys.getenv("LD_PRELOAD"))

# `n` cases, or `few` under valgrind: there R runs some fifty times slower,
# and a few hundred cases take the native code down every path that the many
# of the other runs do.
valgrind_few <- function(n, few) if (under_valgrind()) few else n
