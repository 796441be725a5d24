# What a fit stores and how it runs: stores that are off are never allocated,
# chains give the same draws on any future plan, names reach the labels, and
# progress is reported when asked for.

y <- skills$responses[1:40, ]
rownames(y) <- sprintf("person %02d", 1:40)
pat <- skills$pattern

test_that("keep_z and keep_theta shape the result, and what needs traits says so", {
  lean <- tesmo(y, type = "cifa", pattern = pat, n_iter = 20, burnin = 5, seed = 2,
                keep_theta = FALSE, progress = FALSE)
  full <- tesmo(y, type = "cifa", pattern = pat, n_iter = 20, burnin = 5, seed = 2,
                keep_z = TRUE, progress = FALSE)
  expect_null(lean$draws[[1]]$theta)
  expect_null(lean$draws[[1]]$z)
  expect_identical(dim(full$draws[[1]]$theta), c(20L, 80L))
  expect_identical(dim(full$draws[[1]]$z), c(20L, 480L))
  # Storing less changes no draw of what is stored.
  expect_identical(lean$draws[[1]]$corr, full$draws[[1]]$corr)
  expect_identical(lean$draws[[1]]$a, full$draws[[1]]$a)
  expect_error(dic(lean), "traits.*not kept")
  expect_error(summary(lean, pars = "Theta"), "not kept")
})

test_that("the latent responses' store is not allocated when it is off", {
  # The child process limits its own address space (Linux's prlimit) to what
  # it maps after loading tesmo and running a short fit, plus 170 MB: a
  # threaded BLAS maps hundreds of MB of its own at load, so a fixed limit
  # would measure the BLAS rather than the fit. The fit's N x J latent
  # responses over 200000 kept draws (320 MB) do not fit in the 170 MB.
  skip_if_not(file.exists("/proc/self/status") && nzchar(Sys.which("prlimit")),
              "needs Linux's /proc and prlimit")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(tesmo)",
    "options(tesmo.check_convergence = FALSE)",
    "set.seed(1)",
    "y <- matrix(rbinom(200, 1, 0.5), 20, 10)",
    "keep_z <- as.logical(commandArgs(TRUE)[1])",
    "invisible(tesmo(y, n_iter = 10, burnin = 0, chains = 1, keep_theta = FALSE, progress = FALSE, seed = 1))",
    "status <- readLines('/proc/self/status')",
    "kb <- as.numeric(gsub('[^0-9]', '', grep('^VmSize:', status, value = TRUE)))",
    "limit <- sprintf('--as=%.0f', (kb + 170000) * 1024)",
    "stopifnot(system2('prlimit', c('--pid', Sys.getpid(), limit)) == 0)",
    "fit <- tesmo(y, n_iter = 200000, burnin = 0, thin = 1, chains = 1, keep_z = keep_z, keep_theta = FALSE,",
    "             progress = FALSE, seed = 1)",
    "cat('kept', nrow(fit$draws[[1]]$c), 'draws\\n')"), script)
  run <- function(keep_z) {
    command <- sprintf("R_LIBS=%s '%s' --vanilla %s %s 2>&1",
                       shQuote(paste(.libPaths(), collapse = ":")),
                       file.path(R.home("bin"), "Rscript"), shQuote(script), keep_z)
    suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE))
  }
  expect_match(paste(run(FALSE), collapse = "\n"), "kept 2e\\+05 draws|kept 200000 draws")
  # The same fit keeping them runs out of memory, with an R error.
  expect_match(paste(run(TRUE), collapse = "\n"), "bad_alloc|cannot allocate")
})

test_that("one seed gives the same draws sequentially, with cores and on a multisession plan", {
  fit_on <- function(cores = NULL) {
    tesmo(y, type = "cifa", pattern = pat, n_iter = 8, burnin = 2, chains = 2, seed = 42,
          cores = cores, progress = FALSE)
  }
  sequential <- fit_on()
  expect_identical(fit_on(cores = 2)$draws, sequential$draws)  # forked workers where possible
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  expect_identical(fit_on()$draws, sequential$draws)
})

test_that("cores forks the workers where future allows it, and parallel chains keep the BLAS on one thread", {
  withr::local_options(future.fork.enable = TRUE)
  old <- use_plan(cores = 2L, cluster = NULL, chains = 2L)
  on.exit(future::plan(old))
  expect_true(inherits(future::plan(), "multicore") || !future::supportsMulticore())
  # A chain run as in parallel has a threaded BLAS on one thread (seen from
  # its progress reports) and puts it back after; a BLAS without that
  # control is left alone (0 threads known).
  threads <- blas_threads_cpp(0L)
  model <- resolve_model(y, type = "cifa", pattern = pat, n_iter = 5, burnin = 0)
  seen <- integer(0)
  p <- function(...) seen <<- c(seen, blas_threads_cpp(0L))
  for (parallel in c(TRUE, FALSE)) {
    run_chain(list(m = 1L), native_args(model), native_options(model), p = p, parallel = parallel)
    expect_identical(blas_threads_cpp(0L), threads)
  }
  expect_identical(unique(seen), unique(c(min(threads, 1L), threads)))
})

test_that("the fitting routine names a missing or malformed element of its lists", {
  model <- resolve_model(y, type = "cifa", pattern = pat, n_iter = 2, burnin = 0)
  args <- native_args(model)
  opts <- native_options(model)
  cases <- list(
    list(args[names(args) != "N"], opts, "'N' is missing from the argument list"),
    list(replace(args, "K", list("2")), opts, "element 'K' of the argument list must be a single whole number"),
    list(replace(args, "X", list(1:40)), opts, "element 'X' of the argument list must be a numeric matrix"),
    list(args, replace(opts, "keep_z", list("yes")), "element 'keep_z' of the run options must be TRUE or FALSE"),
    list(args, c(opts, list(sign_anchors = matrix(1, 13, 2))),
         "the run options' 'sign_anchors' must have one row per item \\(12\\), not 13"))
  for (case in cases) expect_error(fit_cpp(case[[1]], case[[2]]), case[[3]])
})

test_that("item, person and covariate names label the draws and the messages", {
  persons <- skills$persons[1:40, ]
  fit <- tesmo(y, type = "cifa_pred", pattern = pat, covariates = ~ age, data = persons,
               n_iter = 4, burnin = 0, seed = 1, keep_z = TRUE, progress = FALSE)
  d <- fit$draws[[1]]
  expect_identical(colnames(d$c), paste0("c[", colnames(y), "]"))
  expect_identical(colnames(d$a)[c(1, 13)], c("A[item01,factor1]", "A[item01,factor2]"))
  expect_identical(colnames(d$theta)[c(1, 41)], c("Theta[person 01,factor1]", "Theta[person 01,factor2]"))
  expect_identical(colnames(d$z)[2], "Z[person 02,item01]")
  expect_identical(colnames(d$betas), c("B[age,factor1]", "B[age,factor2]"))
  bad <- y
  bad[3, 5] <- 2.5
  expect_error(tesmo(bad), "found 2.5 in row 'person 03', column 'item05'")
  empty <- y
  empty[c(4, 9), ] <- NA
  expect_error(tesmo(empty), "persons without any observed response: row\\(s\\) 'person 04', 'person 09'")
})

test_that("constant items, items without free loadings and empty persons are warned about or dropped", {
  odd <- y
  odd[, 3] <- 1
  odd[7, ] <- NA
  pattern <- pat
  pattern[5, ] <- 0
  expect_error(tesmo(odd, type = "cifa", pattern = pattern, n_iter = 2, burnin = 0),
               "row\\(s\\) 'person 07'.*drop_constant = TRUE")
  kept <- odd[-7, ]
  expect_warning(
    expect_warning(tesmo(kept, type = "cifa", pattern = pattern, n_iter = 2, burnin = 0,
                         progress = FALSE),
                   "1 item\\(s\\) answered alike by every person who answered them: 'item03'"),
    "1 item\\(s\\) without any free loading in 'pattern': 'item05'")
  expect_message(
    expect_message(
      expect_message(dropped <- tesmo(odd, type = "cifa", pattern = pattern, n_iter = 2, burnin = 0,
                                      drop_constant = TRUE, progress = FALSE),
                     "Dropping 1 person\\(s\\) without any observed response: 'person 07'"),
      "Dropping 1 item\\(s\\) answered alike.*'item03'"),
    "Dropping 1 item\\(s\\) without any free loading.*'item05'")
  expect_identical(dim(dropped$data$y), c(39L, 10L))
  expect_false(any(c("item03", "item05") %in% colnames(dropped$data$y)))
  expect_identical(nrow(dropped$pattern), 10L)
})

test_that("progress is reported through progressr when asked for", {
  withr::local_options(progressr.handlers = list(progressr::handler_debug(enable = TRUE)))
  out <- capture.output(
    invisible(tesmo(y, type = "cifa", pattern = pat, n_iter = 300, burnin = 100, chains = 2,
                    seed = 1, progress = TRUE)),
    type = "message")
  expect_true(any(grepl("chain 1: done, iteration 400 of 400", out)))
  expect_true(any(grepl("chain 2: done, iteration 400 of 400", out)))
  expect_true(any(grepl("update: 800/800", out)))
  silent <- capture.output(
    invisible(tesmo(y, type = "cifa", pattern = pat, n_iter = 300, burnin = 100, seed = 1,
                    progress = FALSE)),
    type = "message")
  expect_false(any(grepl("chain 1", silent)))
})
