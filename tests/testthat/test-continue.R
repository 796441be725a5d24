# Continuing a fit: every chain resumes from its saved state, so that a fit
# continued by n iterations has the draws of one longer fit with the same
# seed, on any plan; update() refits from what the fit keeps; the run until
# convergence stops reproducibly; the convergence warning names the call that
# continues.

rows <- 1:40
y <- skills$responses[rows, ]
persons <- skills$persons[rows, ]
# 40 persons at 10 places, the places at the coordinates of the first ten persons.
place <- (seq_along(rows) - 1L) %% 10L + 1L
place_coords <- as.matrix(skills$persons[1:10, c("x", "y")])

continue_args <- function(type, path = "none", sampler = NULL, ...) {
  a <- list(y = y, type = type, burnin = 6, thin = 2, chains = 2, seed = 11, progress = FALSE, ...)
  if (type == "eifa") a$K <- 2L else a$pattern <- skills$pattern
  if (type %in% c("cifa_pred", "tesmo_pred")) {
    a$covariates <- ~ age
    a$data <- persons
  }
  dense <- NULL
  if (path == "dense") {
    a$coords <- persons[, c("x", "y")]
    dense <- TRUE
  } else if (path == "exact") {
    a$places <- place
    a$place_distances <- as.matrix(dist(place_coords))
    dense <- FALSE
  } else if (path == "nngp") {
    a$places <- place
    a$place_coords <- place_coords
    a$neighbors <- 4L
  }
  a$control <- tesmo_control(sampler = sampler, dense = dense)
  a
}

# The continued fit against the long one: the same draws (bit for bit where
# no rescaling applies, up to rounding for the earlier draws of the rescaled
# types), anchors, chain attributes and states.
expect_same_chains <- function(continued, long) {
  expect_identical(continued$n_iter, long$n_iter)
  expect_identical(continued$anchors, long$anchors)
  expect_identical(continued$state, long$state)
  for (m in seq_along(long$draws)) {
    expect_identical(attributes(continued$draws[[m]]), attributes(long$draws[[m]]))
    for (el in names(long$draws[[m]])) {
      if (long$standardize && el %in% c("a", "theta", "mgp_sd", "betas")) {
        expect_equal(continued$draws[[m]][[el]], long$draws[[m]][[el]], tolerance = 1e-13)
      } else {
        expect_identical(continued$draws[[m]][[el]], long$draws[[m]][[el]])
      }
    }
  }
}

continue_cases <- list(
  list(type = "eifa", sampler = "collapsed", extra = list(standardize = FALSE)),
  list(type = "eifa", sampler = "plain"),
  list(type = "eifa", sampler = "expanded"),
  list(type = "cifa_pred", sampler = "expanded", extra = list(keep_theta = FALSE)),
  list(type = "tesmo", path = "exact", sampler = "expanded"),
  list(type = "cifa", sampler = "collapsed", extra = list(keep_z = TRUE), cores = 2L),
  list(type = "cifa_pred", sampler = "plain", extra = list(keep_theta = FALSE)),
  list(type = "cifa_pred", sampler = "collapsed"),
  list(type = "tesmo", path = "dense", sampler = "plain"),
  list(type = "tesmo", path = "exact", sampler = "augmented"),
  list(type = "tesmo", path = "exact", sampler = "collapsed", extra = list(standardize = FALSE)),
  list(type = "tesmo_pred", path = "exact", sampler = "collapsed"),
  list(type = "tesmo_pred", path = "exact", sampler = "plain", extra = list(keep_z = TRUE)),
  list(type = "tesmo", path = "nngp", sampler = "componentwise"),
  list(type = "tesmo_pred", path = "nngp", sampler = "componentwise",
       extra = list(keep_theta = FALSE), cores = 2L),
  list(type = "tesmo_pred", path = "nngp", sampler = "augmented"))

test_that("a continued fit has the draws of one longer fit, for every type, path and sampler", {
  for (case in continue_cases) {
    args <- c(continue_args(case$type, case$path %||% "none", case$sampler), case$extra)
    first <- do.call(tesmo, c(args, n_iter = 15))
    long <- do.call(tesmo, c(args, n_iter = 29))
    # The continuation runs without the data the fit was made from, on the
    # plan of `cores` where given (forked or fresh worker processes).
    continued <- tesmo_continue(first, n_iter = 14, cores = case$cores, progress = FALSE)
    expect_same_chains(continued, long)
  }
})

test_that("continuing in several steps, on a multisession plan, matches one run", {
  args <- continue_args("tesmo_pred", "exact", "collapsed")
  long <- do.call(tesmo, c(args, n_iter = 24))
  fit <- do.call(tesmo, c(args, n_iter = 8))
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  fit <- tesmo_continue(fit, n_iter = 9, progress = FALSE)
  future::plan(future::sequential)
  fit <- tesmo_continue(fit, n_iter = 7, progress = FALSE)
  expect_same_chains(fit, long)
  # The user's generator is left as it was.
  set.seed(5)
  expected <- runif(2)
  set.seed(5)
  tesmo_continue(fit, n_iter = 2, progress = FALSE)
  expect_identical(runif(2), expected)
})

test_that("a fit without saved states and wrong arguments are refused by name", {
  fit <- do.call(tesmo, c(continue_args("cifa"), n_iter = 4))
  expect_error(tesmo_continue(fit, n_iter = 0), "'n_iter' must be")
  expect_error(tesmo_continue(fit, until = "forever"), "'until' must be \"iterations\" or \"converged\"")
  expect_error(tesmo_continue(fit, until = "converged", max_time = -1), "'max_time' must be a positive number")
  old <- fit
  old$state <- NULL
  expect_error(tesmo_continue(old), "'fit' has no saved chain states")
  expect_error(tesmo_continue(fit$draws), "'fit' must be a fit made by tesmo()")
  broken <- fit
  broken$state[[1]]$model$z <- broken$state[[1]]$model$z[-1]
  expect_error(tesmo_continue(broken, n_iter = 2, progress = FALSE),
               "the saved chain state's 'z' must hold 480 numbers, not 479")
})

test_that("until = \"converged\" runs blocks until the check passes or a limit, reproducibly", {
  fit <- do.call(tesmo, c(continue_args("cifa"), n_iter = 10))
  # Not converged after 10 iterations: blocks of 6 up to 15 iterations (the
  # last block shortened), the same chains as one continuation by 15.
  expect_gt(length(tesmo:::convergence_problems(fit)), 0)
  blocks <- tesmo_continue(fit, n_iter = 6, until = "converged", max_iter = 15, progress = FALSE)
  expect_identical(blocks$n_iter, 25L)
  expect_same_chains(blocks, tesmo_continue(fit, n_iter = 15, progress = FALSE))
  # A time limit stops after the block in which it passes.
  quick <- tesmo_continue(fit, n_iter = 6, until = "converged", max_time = 1e-9, progress = FALSE)
  expect_identical(quick$n_iter, 16L)
  # The check decides: blocks stop once it passes (here at its third call),
  # and a fit that passes is returned as it is.
  checks <- 0
  third <- function(fit) {
    checks <<- checks + 1
    checks > 2
  }
  passed <- continue_until(fit, 6L, 100L, Inf, FALSE, passes = third)
  expect_identical(passed$n_iter, 22L)
  expect_identical(continue_until(passed, 6L, 100L, Inf, FALSE, passes = third), passed)
})

test_that("the convergence warning names the call that continues the chains", {
  withr::local_options(tesmo.check_convergence = TRUE)
  args <- continue_args("cifa")
  expect_warning(fit <- do.call(tesmo, c(args, n_iter = 30)),
                 "Run them on with tesmo_continue\\(fit, n_iter = 30\\), or until they pass with tesmo_continue\\(fit, until = \"converged\"\\)")
  expect_warning(tesmo_continue(fit, n_iter = 10, progress = FALSE),
                 "the chains have not converged: .*tesmo_continue\\(fit, n_iter = 40\\)")
})

test_that("update() refits from the fit alone, with the changes resolved afresh", {
  cases <- list(
    list(type = "cifa_pred", path = "none", change = list(n_iter = 9)),
    list(type = "tesmo", path = "dense", change = list(burnin = 3)),
    list(type = "tesmo_pred", path = "exact", change = list(chains = 1L)),
    list(type = "tesmo", path = "nngp", change = list(thin = 1)))
  for (case in cases) {
    args <- c(continue_args(case$type, case$path), n_iter = 8)
    fit <- do.call(tesmo, args)
    # update() works from the fit alone, where R's default would evaluate
    # the fit's call and find none of its data.
    bare <- new.env(parent = baseenv())
    bare$fit <- fit
    again <- evalq(stats::update(fit), bare)
    expect_identical(again$draws, fit$draws)
    expect_identical(again$data, fit$data)
    changed <- do.call(update, c(list(fit), case$change))
    args[names(case$change)] <- case$change
    direct <- do.call(tesmo, args)
    expect_identical(changed$draws, direct$draws)
    expect_identical(changed$call[[names(case$change)]], case$change[[1]])
  }
  # The prediction of a refit from a covariate formula reads new data by it.
  fit <- do.call(tesmo, c(continue_args("cifa_pred"), n_iter = 8))
  set.seed(1)
  p <- predict(update(fit, seed = 12), newdata = skills$new_persons)
  expect_identical(dim(p$mean), c(nrow(skills$new_persons), 2L))
  # Persons' distances of a fit through places are read off the places'.
  distances <- as.matrix(dist(persons[, c("x", "y")]))
  by_distance <- tesmo(y, type = "tesmo", pattern = skills$pattern, distances = distances,
                       n_iter = 4, burnin = 2, seed = 2, progress = FALSE,
                       control = tesmo_control(dense = FALSE))
  expect_identical(update(by_distance)$draws, by_distance$draws)
  # A new pattern, K or type replaces the fit's.
  eifa <- do.call(tesmo, c(continue_args("eifa"), n_iter = 4))
  expect_identical(update(eifa, K = 3)$dims$K, 3L)
  cifa <- update(eifa, type = "cifa", pattern = skills$pattern)
  expect_identical(cifa$type, "cifa")
  expect_error(update(eifa, iterations = 3), "'iterations' is not an argument of tesmo()")
  expect_error(update(eifa, 3), "'...' must be named arguments of tesmo()")
  expect_error(update(structure(list(1), class = "tesmo")), "'object' must be a fit made by tesmo\\(\\)")
  # New data alone are read by the fit's formula; a fit without one needs it.
  reordered <- persons[nrow(persons):1, ]
  expect_identical(update(fit, data = reordered)$draws, update(fit, covariates = ~ age, data = reordered)$draws)
  expect_error(update(eifa, data = skills$persons),
               "'data' is read by a covariate formula in 'covariates', and the fit has none: give 'covariates' with it")
})
