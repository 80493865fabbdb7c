library(testthat)
library(TOLVAR)

test_check("TOLVAR")
