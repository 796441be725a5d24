# Runs the test suite against the installed package and prints one summary
# line from testthat's own results.
library(testthat)
options(testthat.progress.max_fails = Inf)
results <- test_dir("tests/testthat", package = "tesmo", load_package = "installed",
                    reporter = ProgressReporter$new(show_praise = FALSE),
                    stop_on_failure = FALSE)
counts <- as.data.frame(results)
passed <- sum(counts$passed)
failed <- sum(counts$failed) + sum(counts$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
