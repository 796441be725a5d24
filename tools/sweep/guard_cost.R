# What the divergence check of the latent response update costs: times the
# update (N * J truncated normal draws) and the check's pass over the same
# linear predictor, for a few problem sizes.
#   R_LIBS=/path/to/lib Rscript tools/sweep/guard_cost.R
invisible(loadNamespace("tesmo"))  # also loads RcppTN, whose draw routine the update calls
libs <- system.file("libs", package = "tesmo")
so <- file.path(libs, paste0("tesmo", .Platform$dynlib.ext))
Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(system.file("include", package = "tesmo"))),
           PKG_LIBS = paste0(shQuote(so), " -Wl,-rpath,", shQuote(libs)))
dir <- local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(f)) dirname(normalizePath(sub("^--file=", "", f[1]))) else "tools/sweep"
})
Rcpp::sourceCpp(file.path(dir, "guard_cost.cpp"))

fit_args <- function(N, J, K = 2) {
  list(y = rbinom(N * J, 1, 0.5), X = matrix(0, N, 0), kernel = matrix(0, 0, 0),
       N = N, J = J, K = K, G = 1L, A_pattern = matrix(1, J, K), T_init = matrix(1, K, 1),
       V_sd = rep(1, K), adap_Sigma_init = diag(0.1, K * (K - 1) / 2), adap_scale_init = 1,
       c_init = rnorm(J), A_init = matrix(runif(J * K), J, K), corr_init = diag(K),
       B_init = matrix(0, 0, K), T_free_init = rep(1, K), phi_init = 1, type = "cifa")
}

set.seed(1)
rows <- lapply(list(c(200, 20), c(1000, 50), c(5000, 40)), function(size) {
  N <- size[1]; J <- size[2]
  reps <- max(20, round(1e7 / (N * J)))
  t <- time_update_z(fit_args(N, J), rnorm(N * 2), reps)
  data.frame(N = N, J = J, reps = reps, update_ms = 1000 * t[["update_z"]] / reps,
             check_ms = 1000 * t[["check"]] / reps,
             share = sprintf("%.2f%%", 100 * t[["check"]] / t[["update_z"]]))
})
print(do.call(rbind, rows), row.names = FALSE)
