# One line per goal of a benchmark: what is measured, the value, the goal and
# whether it is met (an NA value is not). Sourced by the replicate benchmarks.
goal <- function(text, value, limit, below = TRUE, width = 66, digits = 3) {
  ok <- if (below) value <= limit else value >= limit
  line <- sprintf("  %%-%ds %%%d.%df (goal %%s %%.%df) %%s\n", width, digits + 5, digits, digits)
  cat(sprintf(line, text, value, if (below) "<=" else ">=", limit,
              if (isTRUE(ok)) "met" else "NOT met"))
}
