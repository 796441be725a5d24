library(testthat)
library(tesmo)

test_check("tesmo")
