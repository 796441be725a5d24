test_that("loading registers the three .Call routines first, then the added ones", {
  routines <- getDLLRegisteredRoutines("tesmo")
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  calls <- routines$.Call
  counts <- vapply(calls, function(r) r$numParameters, integer(1))
  expect_equal(names(calls)[1:3], c("_tesmo_dic_cpp", "_tesmo_tesmo_cpp", "_tesmo_predict_cpp"))
  expect_equal(unname(counts[1:3]), c(8L, 37L, 25L))
  # The R layer's routines: fitting from one list, log-likelihood, scoring,
  # prediction through places and the components at places, the BLAS
  # threads of parallel chains.
  expect_setequal(names(calls)[-(1:3)], c("_tesmo_blas_threads_cpp", "_tesmo_fit_cpp", "_tesmo_loglik_cpp", "_tesmo_score_cpp",
                                           "_tesmo_predict_places_cpp", "_tesmo_place_components_cpp"))
})

test_that("R refuses a call with the wrong number of arguments", {
  expect_error(.Call("_tesmo_dic_cpp", 1, 2, 3, PACKAGE = "tesmo"), "number of arguments")
})

test_that("only registered names can be called", {
  expect_error(.Call("dic_cpp", PACKAGE = "tesmo"), "not available for .Call()", fixed = TRUE)
  expect_error(.Call("R_init_tesmo", PACKAGE = "tesmo"), "not available for .Call()", fixed = TRUE)
})

dic_args <- function() {
  list(y = c(1, 0, 1, 0), c_draws = matrix(0, 3, 2), A_draws = matrix(0, 3, 2),
       theta_draws = matrix(0, 3, 2), N = 2L, J = 2L, K = 1L, A_pattern = matrix(1, 2, 1))
}
call_dic <- function(args) do.call(.Call, c(list("_tesmo_dic_cpp", PACKAGE = "tesmo"), unname(args)))

test_that("arguments are converted with the documented messages", {
  cases <- list(
    list(arg = "A_pattern", value = 1:2, message = "Not a matrix."),
    list(arg = "N", value = 1:2, message = "Expecting a single value: [extent=2].", fixed = TRUE),
    list(arg = "y", value = list("a"), message = "Not compatible with requested type")
  )
  for (case in cases) {
    args <- dic_args()
    args[case$arg] <- list(case$value)
    expect_error(call_dic(args), case$message, fixed = TRUE)
  }
})

test_that("arguments are converted from the last to the first", {
  args <- dic_args()
  args$y <- list("a")
  args$A_pattern <- 1:2
  expect_error(call_dic(args), "Not a matrix.", fixed = TRUE)
})

test_that("a string argument must be a single string", {
  args <- list(matrix(0, 2, 1), matrix(0, 1, 1), matrix(0, 0, 1), matrix(0, 1, 1), matrix(0, 1, 1),
               matrix(0, 0, 1), c(1, 0), matrix(0, 2, 0), matrix(0, 1, 0), matrix(0, 2, 2),
               matrix(0, 1, 1), matrix(0, 1, 2), 2L, 1L, 1L, 1L, 1L, 1L, 0L, 1L,
               matrix(1, 1, 1), matrix(1, 1, 1), 1, c("cifa", "eifa"), TRUE)
  expect_error(do.call(.Call, c(list("_tesmo_predict_cpp", PACKAGE = "tesmo"), args)),
               "Expecting a single string value: [type=character; extent=2].", fixed = TRUE)
})

test_that("integer responses behave like the same values as doubles", {
  args <- dic_args()
  args$c_draws <- matrix(c(0.3, -0.2, 0.1, 0.5, 0, 1), 3, 2)
  as_double <- call_dic(args)
  args$y <- as.integer(args$y)
  expect_identical(call_dic(args), as_double)
})
