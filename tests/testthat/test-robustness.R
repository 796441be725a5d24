# Malformed calls of the three registered routines end with an R error that
# says what is wrong (or give their documented result), never with a crash, a
# hang or a damaged session. tools/sweep/ runs thousands of such calls in
# child processes; these are a few that guard known faults.

robust_fit_args <- function(type = "cifa") {
  semi <- type %in% c("tesmo", "tesmo_pred")
  P <- if (grepl("_pred", type)) 1L else 0L
  N <- 6L; J <- 4L; K <- 2L
  T_init <- if (semi) matrix(c(1, 0, 1, 1), 2, 2) else matrix(1, K, 1)
  m <- sum(T_init != 0); G <- ncol(T_init)
  pattern <- matrix(1, J, K)
  pattern[1, 2] <- 0
  coords <- cbind(seq(0, 1, length.out = N), c(0.3, 0.9, 0.1, 0.5, 0.7, 0.2))
  y <- c(1, 0, 1, 1, 0, 0, 1, 1, 0, 1, NA, 0, 0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1)
  tesmo:::native_args(list(
    y = matrix(y, N, J), type = type, dims = list(N = N, J = J, K = K, G = G, P = P),
    pattern = pattern, X = matrix(seq(-1, 1, length.out = N * P), N, P),
    D = as.matrix(dist(coords)), mixing = T_init,
    priors = list(c_sd = rep(5, J), a_mean = matrix(0, J, K), a_sd = matrix(2, J, K), eta = 1,
                  B_sd = matrix(1, P, K), T_median = rep(1, m), T_sdlog = rep(1, m),
                  phi_median = rep(1, G), phi_sdlog = rep(1, G)),
    control = list(adap_Sigma_init = diag(0.05, if (semi) m + G + 1 else 1), adap_scale_init = 1,
                   adap_step = 0.7, adap_decay = 0.6, adap_target = 0.234),
    inits = list(c = rep(0, J), A = pattern * 0.5, corr = diag(K), B = matrix(0, P, K),
                 T_free = rep(1, m), phi = rep(1, G)),
    n_iter = 4L, thin = 1L, burnin = 2L, standardize = TRUE))
}

robust_predict_args <- function(type = "tesmo") {
  f <- robust_fit_args(type)
  K <- f$K; S <- 4L; N_new <- 3L
  new_coords <- cbind(c(0.2, 0.6, 0.9), c(0.4, 0.4, 0.8))
  old_coords <- cbind(seq(0, 1, length.out = f$N), c(0.3, 0.9, 0.1, 0.5, 0.7, 0.2))
  cross <- sqrt(outer(new_coords[, 1], old_coords[, 1], "-")^2 +
                outer(new_coords[, 2], old_coords[, 2], "-")^2)
  P <- ncol(f$X)
  list(theta_draws = matrix(sin(seq_len(f$N * K * S)), f$N * K, S),
       chol_draws = matrix(c(1, 0.3, sqrt(0.91)), 3, S), corr_draws = matrix(0.3, 1, S),
       T_draws = matrix(1, length(f$T_free_init), S), phi_draws = matrix(1, f$G, S),
       B_draws = matrix(0.2, P * K, S), y = f$y, X = f$X,
       X_new = matrix(0.5, N_new, P), kernel = f$kernel,
       kernel_new = as.matrix(dist(new_coords)), kernel_cross = cross, N = f$N, J = f$J,
       K = K, G = f$G, N_new = N_new, n_draws = S, burnin = 1L, thin = 1L,
       A_pattern = matrix(1, f$J, K), T = f$T_init, V_sd = rep(1, K), type = type,
       joint = TRUE)
}

robust_dic_args <- function() {
  f <- robust_fit_args()
  list(y = f$y, c_draws = matrix(0.1 * (1:12), 3, 4), A_draws = matrix(cos(1:24), 3, 8),
       theta_draws = matrix(sin(1:36), 3, 12), N = f$N, J = f$J, K = f$K,
       A_pattern = matrix(1, f$J, f$K))
}

# The 19 arguments of the fitting constructor, for the harness.
constructor_args <- function(type) {
  args <- robust_fit_args(type)
  args[c("n_iter", "thin", "burnin", "standardize", "adap_step", "adap_decay", "adap_target",
         "c_mean", "c_sd", "a_mean", "a_sd", "eta", "B_mean", "B_prec_root", "T_median",
         "T_sdlog", "phi_median", "phi_sdlog")] <- NULL
  args
}

call_routine <- function(routine, args) {
  do.call(.Call, c(list(routine), unname(args), list(PACKAGE = "tesmo")))
}
fit <- function(args) call_routine("_tesmo_tesmo_cpp", args)
predict_traits <- function(args) call_routine("_tesmo_predict_cpp", args)
dic <- function(args) call_routine("_tesmo_dic_cpp", args)

# Applies a list of argument changes (NULL values included) to a base call.
modify <- function(args, changes) {
  for (name in names(changes)) args[name] <- list(changes[[name]])
  args
}

test_that("malformed calls end with an R error naming the problem", {
  cases <- list(
    list(fit, "cifa", list(y = replace(robust_fit_args()$y, 5, 2)),
         "response y[5] (person 5, item 1) is 2: responses must be 0, 1 or NA"),
    list(fit, "tesmo", list(y = replace(robust_fit_args()$y, 7, -Inf)), "is -inf: responses must be"),
    list(fit, "cifa", list(y = list("a")), "Not compatible with requested type"),
    list(fit, "cifa", list(A_pattern = function(x) x), "Not a matrix."),
    list(fit, "eifa", list(N = NULL), "Expecting a single value: [extent=0]."),
    list(fit, "cifa", list(type = 1), "Expecting a single string value"),
    list(fit, "cifa", list(type = NA_character_), "unknown model type 'NA'"),
    list(fit, "cifa_pred", list(thin = 0L), "thin must be at least 1 (got 0)"),
    list(fit, "cifa", list(N = NA_integer_), "must not be negative"),
    list(fit, "tesmo", list(corr_init = matrix(c(1, 2, 2, 1), 2, 2)), "chol(): decomposition failed"),
    list(fit, "cifa", list(N = 65536L, J = 65536L), "but N * J = 4294967296"),
    # 1431655766 * 3 wraps around to 2 in 32-bit arithmetic.
    list(fit, "eifa", list(N = 0L, J = 1431655766L, K = 3L, y = numeric(0)),
         "the dimensions are too large: J * K = 4294967298 elements"),
    list(predict_traits, "eifa", list(N_new = 1431655766L, K = 3L),
         "the dimensions are too large: N_new * K = 4294967298 elements"),
    list(predict_traits, "tesmo", list(kernel = matrix(0, 5, 5)),
         "copy into submatrix: incompatible matrix dimensions: 6x6 and 5x5"),
    list(predict_traits, "tesmo_pred", list(burnin = 5L), "burnin must lie between 0 and n_draws"),
    list(dic, NA, list(c_draws = matrix(0, 0, 4)), "there are no posterior draws"),
    list(dic, NA, list(K = -1L), "the dimensions N, J and K must not be negative"),
    # A dimension far beyond the data is rejected before it sizes any buffer.
    list(dic, NA, list(N = .Machine$integer.max),
         "element-wise multiplication: incompatible matrix dimensions: 24x1 and 8589934588x1"),
    list(dic, NA, list(K = 300000000L),
         "element-wise multiplication: incompatible matrix dimensions: 4x300000000 and 4x2")
  )
  for (case in cases) {
    routine <- case[[1]]
    base <- if (identical(routine, fit)) robust_fit_args(case[[2]]) else
      if (identical(routine, predict_traits)) robust_predict_args(case[[2]]) else robust_dic_args()
    expect_error(routine(modify(base, case[[3]])), case[[4]], fixed = TRUE,
                 info = paste(case[[2]], names(case[[3]])[1]))
  }
})

test_that("a kernel of the wrong shape is rejected before the starting draws", {
  args <- modify(robust_fit_args("tesmo"), list(kernel = matrix(0, 5, 5)))
  set.seed(5)
  before <- .Random.seed
  expect_error(fit(args), "copy into submatrix: incompatible matrix dimensions: 6x6 and 5x5",
               fixed = TRUE)
  expect_identical(.Random.seed, before)
})

test_that("the three routines refuse responses other than 0, 1 and NA, naming value and place", {
  cases <- list(
    list(at = 1, value = 0.7, message = "response y[1] (person 1, item 1) is 0.7: responses must be 0, 1 or NA"),
    list(at = 8, value = 1.9, message = "response y[8] (person 2, item 2) is 1.9"),
    list(at = 3, value = 2, message = "response y[3] (person 3, item 1) is 2"),
    list(at = 24, value = -1, message = "response y[24] (person 6, item 4) is -1")
  )
  calls <- list(
    fit = function(y) { a <- robust_fit_args("cifa"); a$y <- y; fit(a) },
    predict = function(y) { a <- robust_predict_args("tesmo"); a$y <- y; predict_traits(a) },
    dic = function(y) { a <- robust_dic_args(); a$y <- y; dic(a) })
  for (case in cases) {
    y <- robust_fit_args()$y
    y[case$at] <- case$value
    for (routine in names(calls)) {
      before <- .Random.seed
      expect_error(calls[[routine]](y), case$message, fixed = TRUE, info = routine)
      expect_identical(.Random.seed, before)
    }
  }
})

test_that("the session gives the same fit before and after a run of failed calls", {
  args <- robust_fit_args("tesmo_pred")
  set.seed(21)
  before <- fit(args)
  bad <- list(list(V_sd = c(1, NaN)), list(adap_Sigma_init = matrix(NA, 6, 6)),
              list(kernel = "a"), list(T_free_init = numeric(0)), list(phi_init = c(1, -1)))
  for (change in bad) try(fit(modify(args, change)), silent = TRUE)
  for (k in c(-1L, 0L, 5L)) try(dic(modify(robust_dic_args(), list(K = k))), silent = TRUE)
  set.seed(21)
  expect_identical(fit(args), before)
})

# The latent response update refuses a linear predictor beyond 1e100 or not
# finite, naming the first offending person and item in column-major order;
# RcppTN's draw would never return for a mean beyond about 1e154 on the wrong
# side of its bound, and returns NaN for a NaN mean.
test_that("the latent response update names a diverged linear predictor", {
  h <- harness()
  ptr <- h$h_ifa_new(constructor_args("eifa"))
  # Only item 2 loads on factor 1, so theta[3, 1] moves person 3's linear
  # predictor on item 2 alone; the intercept of item 2 moves every person's.
  A <- matrix(0, 4, 2)
  A[2, 1] <- 1
  run <- function(theta_31 = 0.5, c_2 = 0) {
    theta <- rep(0.5, 12)
    theta[3] <- theta_31
    h$h_ifa_set(ptr, list(theta = theta, A = A, c = c(0, c_2, 0, 0)))
    h$h_ifa_update_z(ptr)
  }
  # Values whose draw would return even without the check (person 3 answered
  # item 2 with 0, so -1e101 lies on the right side of the bound).
  expect_error(run(theta_31 = -1e101),
               "the linear predictor of person 3, item 2 is -1e+101: the chain has diverged",
               fixed = TRUE)
  expect_error(run(c_2 = NaN), "the linear predictor of person 1, item 2 is nan", fixed = TRUE)
  expect_error(run(c_2 = -Inf), "the linear predictor of person 1, item 2 is -inf", fixed = TRUE)
  # Large values below the bound pass (the bound itself is left alone: the
  # product that forms the predictor may round it either way), and the draw
  # keeps to its half-line.
  expect_silent(run(theta_31 = 1e99))
  z <- h$h_ifa_get(ptr)$z
  expect_true(all(is.finite(z)) && z[3 + 6] <= 0)
})

test_that("a fit whose chain diverges ends with an error instead of hanging", {
  # Run in a child process with a time bound, so that a regression shows as a
  # failure rather than a hung test run. A loading mask of 1e200 turns the
  # first redrawn loadings into about 1e200, far beyond where RcppTN's draw
  # stops returning.
  for (type in c("eifa", "tesmo_pred")) {
    args <- robust_fit_args(type)
    args$A_pattern <- args$A_pattern * 1e200
    args$A_init <- args$A_init * 1e-200
    outcome <- callr::r(function(args) {
      loadNamespace("tesmo")
      set.seed(1)
      tryCatch(do.call(.Call, c(list("_tesmo_tesmo_cpp"), unname(args), list(PACKAGE = "tesmo"))),
               error = function(e) conditionMessage(e))
    }, list(args), libpath = .libPaths(), timeout = 120)
    expect_match(outcome, "^the linear predictor of person \\d+, item \\d+ is -?[0-9.]+e\\+[0-9]+: the chain has diverged",
                 info = type)
  }
})
