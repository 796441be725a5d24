# The fitting routine end to end: the sweep order, the storage schedule, the
# result list with its labels and attributes, the final rescaling, the random
# stream and the refusal of schedules outside the loop's domain.

rng_state <- function() get(".Random.seed", envir = globalenv())

# A K = 2, G = 2 mixing matrix with one structural zero: T = [[1, 0], [2, 3]].
mixing_T <- matrix(c(1, 2, 0, 3), 2, 2)

# Labels "prefix[i]" or "prefix[i,j]" (column-major), as R would write them.
labels_vec <- function(prefix, n) paste0(prefix, "[", seq_len(n), "]")
labels_mat <- function(prefix, n_rows, n_cols) {
  paste0(prefix, "[", rep(seq_len(n_rows), n_cols), ",", rep(seq_len(n_cols), each = n_rows), "]")
}

store_names <- c("c", "a", "theta", "z", "corr_chol", "corr", "mgp_sd", "mgp_phi", "betas")

test_that("one sweep runs theta, c, a, z, B, covariance parameters, and every state is stored", {
  h <- harness()
  args <- fit_args("tesmo_pred", n_iter = 3L, N = 6L, J = 3L, K = 2L, T_init = mixing_T)
  args$a_mean <- matrix(c(0.1, -0.2, 0.3, 0.4, -0.5, 0.6), 3, 2)  # distinguishes item-major order
  args$c_sd <- c(1, 2, 3)
  args$a_sd <- matrix(c(1, 1.5, 2, 2.5, 3, 3.5), 3, 2)
  args$B_prec_root <- matrix(c(0.5, 1, 1.5, 2), 2, 2)
  set.seed(99)
  out <- fit(args)
  after_fit <- rng_state()

  set.seed(99)
  ptr <- h$h_ifa_new(args[names(model_args())])
  for (i in 0:2) {
    h$h_ifa_update_theta(ptr)
    h$h_ifa_update_c(ptr, args$c_mean, args$c_sd)
    h$h_ifa_update_a(ptr, c(t(args$a_mean)), args$a_sd)
    h$h_ifa_update_z(ptr)
    h$h_ifa_update_B(ptr, args$B_prec_root)
    h$h_ifa_update_cov_params(ptr, args$T_median, args$T_sdlog, args$phi_median, args$phi_sdlog,
                              args$eta, args$adap_step, args$adap_decay, args$adap_target, i)
    s <- h$h_ifa_get(ptr)
    L <- s$corr_chol
    R <- L %*% t(L)
    expected <- list(c = s$c, a = c(s$A), theta = s$theta, z = s$z, corr_chol = L[lower.tri(L, TRUE)],
                     corr = R[lower.tri(R)], mgp_sd = s$T_free, mgp_phi = s$phi, betas = c(s$B))
    for (name in store_names) {
      expect_equal(unname(out[[name]][i + 1, ]), expected[[name]], tolerance = 1e-14,
                   label = sprintf("%s at iteration %d", name, i))
    }
  }
  expect_identical(rng_state(), after_fit)
  expect_identical(attr(out, "adap_Sigma_final"), s$adap_Sigma)
  expect_equal(attr(out, "adap_scale_final"), exp(s$log_adap_scale), tolerance = 1e-15)
})

test_that("after the burn-in every thin-th iteration is stored", {
  args <- fit_args("tesmo_pred", N = 6L, J = 3L, K = 2L, T_init = mixing_T)
  run <- function(n_iter, thin, burnin) {
    args[c("n_iter", "thin", "burnin")] <- list(n_iter, thin, burnin)
    set.seed(5)
    fit(args)
  }
  every <- run(15L, 1L, 0L)
  thinned <- run(10L, 3L, 5L)
  expect_identical(nrow(every$c), 15L)
  for (name in store_names) {
    expect_identical(thinned[[name]], every[[name]][c(6, 9, 12, 15), , drop = FALSE], label = name)
  }
  expect_identical(nrow(run(7L, 3L, 0L)$theta), 3L)  # ceiling(7 / 3)
})

test_that("a run without kept iterations returns zero-row matrices with their labels", {
  args <- fit_args("tesmo_pred", N = 6L, J = 3L, K = 2L, T_init = mixing_T)
  args[c("n_iter", "burnin")] <- list(0L, 4L)
  set.seed(2)
  empty <- fit(args)
  burnt <- rng_state()
  args[c("n_iter", "burnin")] <- list(4L, 0L)
  set.seed(2)
  full <- fit(args)
  # The burn-in ran (the stream moved as far as four kept iterations move it).
  expect_identical(burnt, rng_state())
  for (name in store_names) {
    expect_identical(dim(empty[[name]]), c(0L, ncol(full[[name]])), label = name)
    expect_identical(colnames(empty[[name]]), colnames(full[[name]]), label = name)
  }
})

test_that("every column is labelled with 1-based indices and the list carries class and attributes", {
  N <- 4L; J <- 3L; K <- 2L; P <- 2L
  args <- fit_args("tesmo_pred", n_iter = 2L, N = N, J = J, K = K, P = P, T_init = mixing_T)
  args$V_sd <- c(1.5, 0.5)
  out <- fit(args)
  expect_identical(names(out), store_names)
  expected <- list(
    c = labels_vec("c", J), a = labels_mat("A", J, K), theta = labels_mat("Theta", N, K),
    z = labels_mat("Z", N, J), corr_chol = c("Chol[1,1]", "Chol[2,1]", "Chol[2,2]"),
    corr = "Corr[2,1]", mgp_sd = c("T[1,1]", "T[2,1]", "T[2,2]"), mgp_phi = c("phi[1]", "phi[2]"),
    betas = labels_mat("B", P, K))
  for (name in store_names) {
    m <- out[[name]]
    expect_true(is.matrix(m) && is.double(m), label = name)
    expect_identical(dimnames(m), list(NULL, expected[[name]]), label = name)
    expect_identical(nrow(m), 2L, label = name)
  }
  expect_identical(names(attributes(out)),
                   c("names", "class", "V_sd", "adap_Sigma_final", "adap_scale_final"))
  expect_identical(class(out), c("tesmo.list", "list"))
  expect_identical(attr(out, "V_sd"), matrix(c(1.5, 0.5), 2, 1))
  expect_identical(dim(attr(out, "adap_Sigma_final")), c(6L, 6L))
  expect_length(attr(out, "adap_scale_final"), 1)

  # Three factors: the triangular stores in column-major lower-triangle order,
  # and the correlations are those of the stored Cholesky factor.
  out <- fit(fit_args("cifa", n_iter = 3L, N = 5L, J = 4L, K = 3L))
  expect_identical(colnames(out$corr_chol),
                   c("Chol[1,1]", "Chol[2,1]", "Chol[3,1]", "Chol[2,2]", "Chol[3,2]", "Chol[3,3]"))
  expect_identical(colnames(out$corr), c("Corr[2,1]", "Corr[3,1]", "Corr[3,2]"))
  for (s in 1:3) {
    L <- matrix(0, 3, 3)
    L[lower.tri(L, TRUE)] <- out$corr_chol[s, ]
    R <- L %*% t(L)
    expect_equal(unname(out$corr[s, ]), R[lower.tri(R)], tolerance = 1e-14)
  }
})

test_that("the label builders write 1-based, column-major labels of any shape", {
  h <- harness()
  cases <- list(
    list(h$h_name_samples_vec(3, "c"), c("c[1]", "c[2]", "c[3]")),
    list(h$h_name_samples_vec(0, "c"), character(0)),
    list(h$h_name_samples_mat(2, 2, "A"), c("A[1,1]", "A[2,1]", "A[1,2]", "A[2,2]")),
    list(h$h_name_samples_mat(0, 3, "A"), character(0)),
    list(h$h_name_samples_mat(11, 1, "Z")[11], "Z[11,1]"),
    list(h$h_name_samples_lower(3, 2, "L", TRUE), c("L[1,1]", "L[2,1]", "L[3,1]", "L[2,2]", "L[3,2]")),
    list(h$h_name_samples_lower(3, 2, "L", FALSE), c("L[2,1]", "L[3,1]", "L[3,2]")),
    list(h$h_name_samples_lower(2, 3, "L", TRUE), c("L[1,1]", "L[2,1]", "L[2,2]")),
    list(h$h_name_samples_lower(2, 3, "L", FALSE), "L[2,1]"),
    list(h$h_name_samples_lower(1, 1, "Corr", FALSE), character(0)),
    list(h$h_name_samples_lower(0, 0, "Chol", TRUE), character(0))
  )
  for (case in cases) expect_identical(case[[1]], case[[2]])
})

test_that("an eifa fit has empty correlation stores without labels and keeps its proposal", {
  args <- fit_args("eifa", n_iter = 4L, N = 5L, J = 3L, K = 2L)
  args$adap_scale_init <- 1.7
  args$adap_Sigma_init <- matrix(0.3)
  out <- fit(args)
  for (name in c("corr_chol", "corr")) {
    expect_identical(dim(out[[name]]), c(4L, 0L), label = name)
    expect_null(dimnames(out[[name]]), label = name)
  }
  expect_identical(attr(out, "adap_Sigma_final"), matrix(0.3))
  expect_equal(attr(out, "adap_scale_final"), 1.7, tolerance = 1e-15)
})

test_that("stores of parameters a type does not move hold their starting values", {
  B_init <- matrix(c(0.3, -0.6, 0.9, 1.2), 2, 2)
  for (type in c("eifa", "cifa", "cifa_pred", "tesmo")) {
    args <- fit_args(type, n_iter = 4L, N = 5L, J = 3L, K = 2L, T_init = mixing_T)
    args$B_init <- B_init
    out <- fit(args)
    if (type != "cifa_pred") {
      expect_identical(out$betas, matrix(c(B_init), 4, 4, byrow = TRUE, dimnames = dimnames(out$betas)),
                       label = paste(type, "B"))
    }
    if (type != "tesmo") {
      expect_identical(unname(out$mgp_sd), matrix(c(1, 2, 3), 4, 3, byrow = TRUE),
                       label = paste(type, "T"))
      expect_identical(unname(out$mgp_phi), matrix(args$phi_init, 4, 2, byrow = TRUE),
                       label = paste(type, "phi"))
    }
  }
})

test_that("a parameter whose size does not fit its store fails at the first kept iteration", {
  args <- fit_args("eifa", n_iter = 2L, N = 5L, J = 3L, K = 2L)
  args$B_init <- matrix(0, 3, 2)  # X has two columns
  expect_error(fit(args), "copy into submatrix: incompatible matrix dimensions: 4x1 and 6x1",
               fixed = TRUE)
})

test_that("a fit is reproducible under set.seed, advances the stream and ignores c_mean and B_mean", {
  args <- fit_args("cifa_pred", n_iter = 5L, N = 6L, J = 3L, K = 2L)
  set.seed(17)
  first <- fit(args)
  after_first <- rng_state()
  set.seed(17)
  before <- rng_state()
  args$c_mean <- c(3, -2, 8)
  args$B_mean <- matrix(100, 2, 2)
  second <- fit(args)
  expect_identical(second, first)
  expect_identical(rng_state(), after_first)
  expect_false(identical(after_first, before))
  expect_false(identical(fit(args)$theta, first$theta))
})

test_that("schedules outside the loop's domain are refused before any draw", {
  cases <- list(
    list(thin = 0L, message = "thin must be at least 1 (got 0)"),
    list(thin = -2L, message = "thin must be at least 1 (got -2)"),
    list(burnin = -1L, message = "burnin must not be negative (got -1)"),
    list(n_iter = -3L, message = "n_iter must not be negative (got -3)")
  )
  for (case in cases) {
    args <- fit_args("eifa")
    args[names(case)[1]] <- case[1]
    set.seed(4)
    before <- rng_state()
    expect_error(fit(args), case$message, fixed = TRUE)
    expect_identical(rng_state(), before, label = case$message)
  }
})

test_that("a long fit can be interrupted from R and the session goes on", {
  skip_on_os("windows")
  args <- fit_args("eifa", N = 300L, J = 10L, K = 2L, n_iter = 0L, burnin = .Machine$integer.max)
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  saveRDS(args, file.path(dir, "args.rds"))
  # The child reports its process id, runs the endless fit and, once
  # interrupted, shows that it can still compute.
  writeLines(c(
    sprintf('args <- readRDS("%s")', file.path(dir, "args.rds")),
    sprintf('writeLines(as.character(Sys.getpid()), "%s")', file.path(dir, "pid")),
    'res <- tryCatch(do.call(tesmo:::tesmo_cpp, unname(args)), interrupt = function(e) "interrupted")',
    sprintf('writeLines(c(res, sum(1:10)), "%s")', file.path(dir, "done"))
  ), file.path(dir, "child.R"))
  system2(file.path(R.home("bin"), "Rscript"), file.path(dir, "child.R"), wait = FALSE,
          stdout = FALSE, stderr = FALSE,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  wait_for <- function(path, seconds) {
    for (i in seq_len(seconds * 10)) {
      if (file.exists(path) && length(readLines(path)) > 0) return(TRUE)
      Sys.sleep(0.1)
    }
    FALSE
  }
  expect_true(wait_for(file.path(dir, "pid"), 60))
  pid <- as.integer(readLines(file.path(dir, "pid")))
  Sys.sleep(1)  # the fit is now running
  tools::pskill(pid, tools::SIGINT)
  finished <- wait_for(file.path(dir, "done"), 20)
  if (!finished) tools::pskill(pid, tools::SIGKILL)
  expect_true(finished)
  expect_identical(readLines(file.path(dir, "done")), c("interrupted", "55"))
})

# ---- final rescaling -------------------------------------------------------------

# Unit spread of every factor, measured as the mean over the later half of the
# stored draws of the persons' standard deviation.
later_half_spread <- function(theta, N, K) {
  h <- nrow(theta) %/% 2
  vapply(seq_len(K), function(k) {
    mean(apply(theta[h + seq_len(h), (k - 1) * N + seq_len(N), drop = FALSE], 1, sd))
  }, numeric(1))
}

# Theta A' of each stored draw, the part of the linear predictor the rescaling
# must leave unchanged.
trait_loading_products <- function(out, N, J, K) {
  lapply(seq_len(nrow(out$theta)), function(s) {
    matrix(out$theta[s, ], N, K) %*% t(matrix(out$a[s, ], J, K))
  })
}

test_that("standardize brings each factor to unit later-half spread and moves A, B and T the other way", {
  N <- 6L; J <- 3L; K <- 2L
  for (type in c("cifa_pred", "tesmo_pred")) {
    args <- fit_args(type, n_iter = 5L, N = N, J = J, K = K, T_init = mixing_T)
    args$V_sd <- c(1.2, 0.8)
    set.seed(10)
    raw <- fit(args)
    args$standardize <- TRUE
    set.seed(10)
    std <- fit(args)

    # With S = 5 the spread of factor k is the mean person standard deviation
    # over stored draws 3 and 4 (1-based) only; all five draws are rescaled.
    s_k <- vapply(1:2, function(k) mean(apply(raw$theta[3:4, (k - 1) * N + seq_len(N)], 1, sd)),
                  numeric(1))
    expect_equal(later_half_spread(std$theta, N, K), c(1, 1), tolerance = 1e-12, label = type)

    per_factor <- function(n) rep(s_k, each = n)
    expect_equal(std$theta, sweep(raw$theta, 2, per_factor(N), "/"), tolerance = 1e-14)
    expect_equal(std$a, sweep(raw$a, 2, per_factor(J), "*"), tolerance = 1e-14)
    expect_equal(std$betas, sweep(raw$betas, 2, per_factor(2), "/"), tolerance = 1e-14)
    # mgp_sd holds T[1,1], T[2,1], T[2,2]: entries of rows 1, 2, 2 of T.
    expect_equal(std$mgp_sd, sweep(raw$mgp_sd, 2, s_k[c(1, 2, 2)], "/"), tolerance = 1e-14)
    for (name in c("c", "z", "corr_chol", "corr", "mgp_phi")) {
      expect_identical(std[[name]], raw[[name]], label = paste(type, name))
    }
    expect_equal(trait_loading_products(std, N, J, K), trait_loading_products(raw, N, J, K),
                 tolerance = 1e-13)
    expect_equal(attr(std, "V_sd"), matrix(c(1.2, 0.8) / s_k), tolerance = 1e-14)
  }
})

test_that("standardize leaves eifa and cifa fits alone", {
  for (type in c("eifa", "cifa")) {
    args <- fit_args(type, n_iter = 4L, N = 6L, J = 3L, K = 2L)
    args$V_sd <- c(1.2, 0.8)
    set.seed(10)
    raw <- fit(args)
    args$standardize <- TRUE
    set.seed(10)
    expect_identical(fit(args), raw, label = type)
  }
})

test_that("standardize needs at least two stored draws", {
  for (n_iter in 0:1) {
    args <- fit_args("cifa_pred", n_iter = n_iter, N = 6L, J = 3L, K = 2L, standardize = TRUE)
    expect_error(fit(args), "mean(): object has no elements", fixed = TRUE)
  }
})
