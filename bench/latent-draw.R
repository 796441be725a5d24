# The latent response sweep, the step that bounds every iteration: N x J
# truncated normal draws by tesmo's exact draw (src/truncnorm.cpp) against
# RcppTN's routine and against N x J uniforms from R's generator, the floor
# of any draw that needs one uniform. Not a test. With tesmo installed:
#
#   TESMO_LIB=/path/to/lib bash tools/setup.sh
#   R_LIBS=/path/to/lib Rscript bench/latent-draw.R [--reps=201]
#
# Writes the section "latent-draw" of bench/results/results.md. Every timing
# is one sweep; the four sweeps of a repetition run back to back and the
# ratios are formed within it; the figures are medians over the repetitions.

bench_dir <- local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(f)) dirname(normalizePath(sub("^--file=", "", f[1]))) else "bench"
})
source(file.path(bench_dir, "sections.R"))
reps <- opt("reps", 201L)

invisible(loadNamespace("tesmo"))
invisible(loadNamespace("RcppTN"))
source_cpp_with_tesmo(file.path(bench_dir, "latent-draw.cpp"))

# ------------------------------------------------------------------ sweeps --

# Answers to probit items: y = 1 exactly when mu + e > 0. Intervals 0 and 1
# are the answers' half-lines, 2 the whole line of a missing answer.
binary_sweep <- function(mu, observed = TRUE) {
  y <- as.integer(mu + rnorm(length(mu)) > 0)
  y[!observed] <- 2L
  list(mu = c(mu), interval = c(y), lower = c(-Inf, 0, -Inf), upper = c(0, Inf, Inf))
}

# Linear predictors of a factor model: traits N x K, loadings J x K, intercepts.
linear_predictor <- function(theta, A, intercepts) sweep(theta %*% t(A), 2, intercepts, "+")

sweeps <- list()
set.seed(20261214)

for (K in 1:2) {
  N <- 1000; J <- 50
  A <- matrix(runif(J * K, 0.6, 1.4), J, K)
  A[upper.tri(A)] <- 0
  mu <- linear_predictor(matrix(rnorm(N * K), N, K), A, rnorm(J, 0, 0.5))
  sweeps[[sprintf("eifa K = %d: N = 1000, J = 50", K)]] <- binary_sweep(mu)
}

# The size and missing answers of psychTools' ability data (16 items in four
# scales), answers simulated from a four-factor model with the items'
# proportions correct.
data(ability, package = "psychTools", envir = environment())
answers <- ability[rowSums(!is.na(ability)) > 0, ]
N <- nrow(answers); J <- ncol(answers)
A <- outer(rep(1:4, each = 4), 1:4, "==") * runif(J, 0.6, 1.2)
intercepts <- qnorm(colMeans(answers, na.rm = TRUE)) * sqrt(1 + rowSums(A^2))
mu <- linear_predictor(matrix(rnorm(N * 4), N, 4), A, intercepts)
sweeps[[sprintf("ability: N = %d, J = %d, %.0f%% missing", N, J, 100 * mean(is.na(answers)))]] <-
  binary_sweep(mu, observed = !is.na(answers))

# Ordered categories: five per item, between the item's four cut-points
# (spread 0.8 apart around an item location); interval 5 j + k is category k
# of item j.
N <- 1000; J <- 50
mu <- linear_predictor(matrix(rnorm(N), N, 1), matrix(runif(J, 0.6, 1.4)), rep(0, J))
cuts <- outer(rnorm(J, 0, 0.5), c(-1.2, -0.4, 0.4, 1.2), "+")
bounds <- cbind(-Inf, cuts, Inf)
latent <- mu + rnorm(N * J)
category <- vapply(seq_len(J), function(j) findInterval(latent[, j], cuts[j, ]), integer(N))
sweeps[["ordinal, 5 categories: N = 1000, J = 50"]] <- list(
  mu = c(mu), interval = c(sweep(category, 2, 5L * (seq_len(J) - 1L), "+")),
  lower = c(t(bounds[, 1:5])), upper = c(t(bounds[, 2:6])))

# ---------------------------------------------------------------- measures --

# Uniforms one sweep takes from R's generator: the number of runif() calls
# that bring Mersenne-Twister's state to the same place.
uniforms_per_draw <- function(s, method) {
  set.seed(1)
  latent_sweep(method, s$mu, s$interval, s$lower, s$upper)
  after <- .Random.seed
  set.seed(1)
  used <- 0
  while (!identical(.Random.seed, after)) {
    runif(1)
    used <- used + 1
  }
  used / length(s$mu)
}

# Each sweep is timed under R's default generator (Mersenne-Twister) and
# under L'Ecuyer-CMRG, the generator of every chain that tesmo() runs (one
# stream per chain), whose uniforms cost about four times as much.
generators <- c("Mersenne-Twister", "L'Ecuyer-CMRG")
load_before <- readLines("/proc/loadavg")
rows <- lapply(names(sweeps), function(name) {
  s <- sweeps[[name]]
  message(name)
  per_50k <- 5e4 / length(s$mu) * 1e3  # ms per 50,000 draws
  used <- c(tesmo = uniforms_per_draw(s, "tesmo"), RcppTN = uniforms_per_draw(s, "RcppTN"))
  do.call(rbind, lapply(generators, function(generator) {
    RNGkind(generator)
    set.seed(1)
    seconds <- sweep_seconds(s$mu, s$interval, s$lower, s$upper, reps)
    RNGkind("default")
    data.frame(
      sweep = name, generator = generator, draws = length(s$mu),
      tesmo_uniforms = used[["tesmo"]], RcppTN_uniforms = used[["RcppTN"]],
      uniforms = median(seconds[, "uniforms"]) * per_50k,
      batch = median(seconds[, "batch"]) * per_50k,
      single = median(seconds[, "single"]) * per_50k,
      RcppTN = median(seconds[, "RcppTN"]) * per_50k,
      batch_over_uniforms = median(seconds[, "batch"] / seconds[, "uniforms"]),
      single_over_uniforms = median(seconds[, "single"] / seconds[, "uniforms"]),
      RcppTN_over_batch = median(seconds[, "RcppTN"] / seconds[, "batch"]),
      check.names = FALSE)
  }))
})
load_after <- readLines("/proc/loadavg")
results <- do.call(rbind, rows)
print(results, digits = 3)

# ------------------------------------------------------------------ report --

f <- function(x, d = 2) formatC(x, format = "f", digits = d)
table <- c(
  "| sweep | generator | uniforms per draw (tesmo; RcppTN) | ms per 50,000 draws: uniforms | tesmo batch | tesmo single draws | RcppTN | tesmo batch / uniforms | tesmo single / uniforms | RcppTN / tesmo batch |",
  "|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %s; %s | %s | %s | %s | %s | **%s** | %s | **%s** |", results$sweep, results$generator,
          f(results$tesmo_uniforms, 3), f(results$RcppTN_uniforms, 2), f(results$uniforms, 3),
          f(results$batch, 3), f(results$single, 3), f(results$RcppTN, 3),
          f(results$batch_over_uniforms), f(results$single_over_uniforms),
          f(results$RcppTN_over_batch, 1)))
write_results_section("latent-draw", c(
  "## The latent response sweep: tesmo's exact truncated normal draw",
  "",
  paste("One sweep of N x J latent responses at a model's linear predictors and",
        "answers simulated from it (`bench/latent-draw.R`): N x J uniforms from R's",
        "generator (`unif_rand()` in a loop, the floor of a draw that needs one uniform),",
        "tesmo's exact draw (`src/truncnorm.cpp`) as the batch over shared intervals",
        "and as single draws called in a loop, and RcppTN's `RcppTN_rtn1` called in a",
        "loop (the routine of the registered fitting routine). Uniforms per draw: the",
        "runif() calls that bring Mersenne-Twister's state to where one sweep leaves it",
        "(RcppTN's through R's normal and exponential generators). Times are medians",
        "over", reps, "repetitions, scaled to 50,000 draws; ratios are medians of the",
        "ratios within a repetition. Targets: tesmo's sweep at most 2 uniforms' time",
        "and at least 4 times faster than RcppTN's. RcppTN's time depends on where the",
        "arrays lie in memory: on the development machine about 3 or about 7 ms per",
        "50,000 draws from one allocation of the same data to the next, in one process;",
        "the other columns vary by a few percent. Each sweep is timed under R's default",
        "generator, Mersenne-Twister, and under L'Ecuyer-CMRG, the generator of every",
        "chain that tesmo() runs."),
  "",
  table,
  "",
  sprintf("R %s on %s; run %s (load before: %s; after: %s).",
          getRversion(), Sys.info()[["machine"]], format(Sys.time(), "%Y-%m-%d %H:%M"),
          load_before, load_after)))
