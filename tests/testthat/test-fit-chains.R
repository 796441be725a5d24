# Chains: one seed gives the same chains whether they run one after another,
# on local socket workers or on a cluster the user made; different chains
# get different streams; the user's generator is left as it was.

y <- skills$responses[1:25, ]
pat <- skills$pattern
fit_chains <- function(...) {
  tesmo(y, type = "cifa", pattern = pat, n_iter = 8, burnin = 2, chains = 3, seed = 42, ...)
}

test_that("the same seed gives the same chains sequentially and in parallel", {
  sequential <- fit_chains()
  parallel_fit <- fit_chains(cores = 2)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  on_cluster <- fit_chains(cluster = cl)
  expect_identical(parallel_fit$draws, sequential$draws)
  expect_identical(on_cluster$draws, sequential$draws)
  # Independent streams: no two chains share their draws.
  firsts <- sapply(sequential$draws, function(ch) ch$c[1, 1])
  expect_equal(length(unique(firsts)), 3)
})

test_that("chain m is the m-th stream, so adding chains keeps the earlier ones", {
  two <- tesmo(y, type = "cifa", pattern = pat, n_iter = 8, burnin = 2, chains = 2, seed = 42)
  three <- fit_chains()
  # The same chains; only the sign convention, whose anchor items are chosen
  # over all chains, may flip a factor in some draws.
  for (m in 1:2) {
    expect_identical(three$draws[[m]]$c, two$draws[[m]]$c)
    expect_identical(abs(three$draws[[m]]$a), abs(two$draws[[m]]$a))
    expect_identical(abs(three$draws[[m]]$theta), abs(two$draws[[m]]$theta))
  }
})

test_that("the user's generator kind and state are restored", {
  RNGkind("Mersenne-Twister", "Box-Muller", "Rejection")
  on.exit(RNGkind("default", "default", "default"))
  set.seed(9)
  expected <- runif(3)
  set.seed(9)
  fit_chains()
  expect_identical(runif(3), expected)
  expect_identical(RNGkind(), c("Mersenne-Twister", "Box-Muller", "Rejection"))
})

test_that("without a seed, set.seed() before the call makes it repeatable", {
  set.seed(3)
  a <- tesmo(y, n_iter = 5, burnin = 0)
  set.seed(3)
  b <- tesmo(y, n_iter = 5, burnin = 0)
  c <- tesmo(y, n_iter = 5, burnin = 0)
  expect_identical(a$draws, b$draws)
  expect_identical(a$seed, b$seed)
  expect_false(identical(b$draws, c$draws))
})
