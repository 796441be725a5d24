# The truncated normal draw of the latent responses against the exact
# distribution function, computed here in plain R (ptruncnorm() and
# uniformity(), helper-truncnorm.R).

# The cases: half-lines on both sides at means from -40 to 40 (the probit
# latent responses), intervals around the mean (ordered categories), in one
# tail and far in it, intervals that meet only a few of the sampler's boxes,
# and widths down to 1e-8.
cases <- read.table(header = TRUE, text = "
  what                 mean   lower     upper
  above                -40    0         Inf
  above                -8     0         Inf
  above                -3     0         Inf
  above                -1     0         Inf
  above                0      0         Inf
  above                0.7    0         Inf
  above                2.5    0         Inf
  above                6      0         Inf
  above                40     0         Inf
  above_other_bound    -0.5   1.5       Inf
  above_near_top       0      2.8       Inf
  below                -40    -Inf      0
  below                -2     -Inf      0
  below                0.3    -Inf      0
  below                3      -Inf      0
  below                40     -Inf      0
  below_other_bound    0.2    -Inf      -2.7
  below_near_top       0      -Inf      -2.85
  whole_line           1.3    -Inf      Inf
  around_mean          0.2    -0.5      1
  around_mean          0      -1        1
  category             1.2    0.5       1.5
  category             0.4    -1.2      -0.3
  category             -2     -0.4      0.6
  one_tail             0      2         3.5
  one_tail             -1     1         2.9
  one_tail             0      -3.5      -2
  far_tail             0      8         8.1
  far_tail             0      -8.1      -8
  far_tail             -10    30        31
  far_tail             15     -30       -20
  few_boxes            0      2.8       2.9
  few_boxes            0      0.001     0.02
  few_boxes            0      -0.012    0.003
  few_boxes            0      2.5       3
  width_1e-8           0      0.3       0.30000001
  width_1e-8           0      -5e-9     5e-9
  width_1e-8           0      8         8.00000001
  width_1e-8           40     1         1.00000001
  width_1e-8           -1     -3        -2.99999999
")

test_that("draws follow the exact truncated normal in every regime", {
  h <- harness()
  set.seed(31)
  n <- 1e5
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    z <- h$h_truncated_normals(rep(cs$mean, n), cs$lower, cs$upper)
    label <- sprintf("%s: mean %g on [%g, %g]", cs$what, cs$mean, cs$lower, cs$upper)
    expect_true(all(z >= cs$lower & z <= cs$upper), label = label)
    p <- uniformity(ptruncnorm(z, cs$mean, cs$lower, cs$upper))
    expect_gt(min(p), 1e-4, label = paste(label, "p-values", toString(signif(p, 3))))
  }
})

test_that("every box of the sampler carries its share of the whole normal", {
  # 2e6 draws of the whole line in 1000 equiprobable bins (2000 each): a box
  # (1/514 of the mass) with its share wrong by 10% shows.
  h <- harness()
  set.seed(32)
  z <- h$h_truncated_normals(rep(0, 2e6), -Inf, Inf)
  p <- uniformity(pnorm(z), bins = 1000)
  expect_gt(min(p), 1e-4)
})

test_that("draws under R's other uniform generators follow the distribution", {
  # L'Ecuyer-CMRG (parallel chains) and Knuth-TAOCP-2002 give uniforms with
  # other bits than Mersenne-Twister's 32.
  h <- harness()
  withr::local_seed(33, .rng_kind = "L'Ecuyer-CMRG")
  for (kind in c("L'Ecuyer-CMRG", "Knuth-TAOCP-2002")) {
    RNGkind(kind)
    set.seed(33)
    mean <- rnorm(1e5, 0, 2)
    z <- h$h_truncated_normals(mean, 0, Inf)
    expect_gt(min(uniformity(ptruncnorm(z, mean, 0, Inf))), 1e-4, label = kind)
  }
})

test_that("means far beyond any model are handled soundly", {
  h <- harness()
  set.seed(34)
  n <- 1e4
  # On the far side of its bound the draw is the bound plus an exponential
  # of rate |mean| (exactly, to far below double precision at 1e300).
  above <- h$h_truncated_normals(rep(-1e300, n), 0, Inf)
  expect_true(all(above >= 0))
  expect_gt(ks.test(above * 1e300, "pexp")$p.value, 1e-4)
  below <- h$h_truncated_normals(rep(1e300, n), -Inf, 0)
  expect_true(all(below <= 0))
  expect_gt(ks.test(-below * 1e300, "pexp")$p.value, 1e-4)
  # On the near side, or with the bound inside the unit around the mean, the
  # draw is the mean or the nearest bound to double precision.
  expect_identical(h$h_truncated_normals(rep(1e300, 3), 0, Inf), rep(1e300, 3))
  expect_identical(h$h_truncated_normals(rep(-1e300, 3), -Inf, Inf), rep(-1e300, 3))
  expect_identical(h$h_truncated_normals(c(1e300, -1e300), -1, 1), c(1, -1))
  expect_identical(h$h_truncated_normals(c(1e300, -1e300), c(-Inf, 2), c(-2, Inf)), c(-2, 2))
  # The largest double: lower - mean overflows to Inf.
  expect_identical(h$h_truncated_normal(-.Machine$double.xmax, .Machine$double.xmax, Inf),
                   .Machine$double.xmax)
})

test_that("equal bounds return the bound, whatever the mean", {
  h <- harness()
  expect_identical(h$h_truncated_normals(c(0, 5, -1e300, 1e300), -2.5, -2.5), rep(-2.5, 4))
  expect_identical(h$h_truncated_normal(3, 0, 0), 0)
})

test_that("invalid means and intervals are refused with what is wrong", {
  h <- harness()
  refused <- list(
    list(NaN, 0, Inf, "the mean is NaN; it must be finite"),
    list(Inf, 0, Inf, "the mean is Inf; it must be finite"),
    list(-Inf, -Inf, 0, "the mean is -Inf; it must be finite"),
    list(0, NaN, 1, "the interval [NaN, 1] has a NaN bound"),
    list(0, -1, NaN, "the interval [-1, NaN] has a NaN bound"),
    list(0, 1, 0.5, "the interval [1, 0.5] has its lower bound above its upper"),
    list(0, Inf, Inf, "the interval [Inf, Inf] holds no mass"),
    list(0, -Inf, -Inf, "the interval [-Inf, -Inf] holds no mass")
  )
  for (r in refused) {
    expect_error(h$h_truncated_normal(r[[1]], r[[2]], r[[3]]),
                 paste("truncated normal draw:", r[[4]]), fixed = TRUE)
  }
  expect_error(h$h_truncated_normals(c(0, 1, NaN), 0, Inf),
               "truncated normal draw 3: the mean is NaN", fixed = TRUE)
  expect_error(h$h_truncated_normals(c(0, 1), c(0, 2), c(1, 1)),
               "truncated normal draw 2: the interval [2, 1] has its lower bound above its upper",
               fixed = TRUE)
  expect_error(h$h_truncated_normals_shared(c(0, 1), 0:1, c(-Inf, NaN), c(0, Inf)),
               "truncated normal draws: interval 2: the interval [NaN, Inf] has a NaN bound",
               fixed = TRUE)
  expect_error(h$h_truncated_normals_shared(c(0, 1, 2), c(0L, 2L, 1L), c(-Inf, 0), c(0, Inf)),
               "truncated normal draw 2: interval 3 of 2", fixed = TRUE)
  expect_error(h$h_truncated_normals_shared(c(0, NA), c(0L, 1L), c(-Inf, 0), c(0, Inf)),
               "truncated normal draw 2: the mean is NaN", fixed = TRUE)
})

test_that("the batches give the single draws in turn, repeatably from a seed", {
  h <- harness()
  mean <- c(-1, 0.5, 3, -4, 0, 2, 40)
  interval <- c(1L, 0L, 1L, 0L, 2L, 3L, 1L)
  lower <- c(-Inf, 0, -Inf, -0.5)
  upper <- c(0, Inf, Inf, 0.8)
  set.seed(35)
  single <- vapply(seq_along(mean), function(t) {
    h$h_truncated_normal(mean[t], lower[interval[t] + 1], upper[interval[t] + 1])
  }, 1)
  set.seed(35)
  expect_identical(h$h_truncated_normals(mean, lower[interval + 1], upper[interval + 1]), single)
  set.seed(35)
  expect_identical(h$h_truncated_normals_shared(mean, interval, lower, upper), single)
  set.seed(36)
  expect_false(identical(h$h_truncated_normals(mean, lower[interval + 1], upper[interval + 1]),
                         single))
})

test_that("only R's uniform stream is consumed, about one uniform per probit draw", {
  h <- harness()
  # Latent responses of a probit model: answers drawn from the model.
  set.seed(37)
  n <- 5000
  mean <- rnorm(n, 0, 1.5)
  answer <- as.integer(runif(n) < pnorm(mean))
  draw <- function() h$h_truncated_normals_shared(mean, answer, c(-Inf, 0), c(0, Inf))
  set.seed(38)
  z <- draw()
  after <- .Random.seed
  # The number of uniforms that brings runif() to the same state.
  set.seed(38)
  used <- 0
  while (!identical(.Random.seed, after) && used < 3 * n) {
    runif(1)
    used <- used + 1
  }
  expect_identical(.Random.seed, after)
  expect_gte(used, n)
  expect_lt(used, 1.1 * n)
  # The normal generator plays no part.
  withr::local_seed(38, .rng_normal_kind = "Box-Muller")
  expect_identical(draw(), z)
})

test_that("the boxes' tables have the properties the sampler relies on", {
  tab <- harness()$h_truncnorm_tables()
  phi <- function(x) exp(-x^2 / 2)
  boxes <- length(tab$height)
  width <- diff(tab$edge)
  inner <- tab$edge[-(boxes + 1)]
  outer <- tab$edge[-1]
  # Equal areas, and the tail beyond the last edge has that area too.
  expect_equal(width * tab$height, rep(tab$area, boxes), tolerance = 1e-15)
  expect_equal(sqrt(2 * pi) * pnorm(tab$edge[boxes + 1], lower.tail = FALSE), tab$area,
               tolerance = 1e-14)
  # Each box covers the density; its fast share lies under it.
  expect_true(all(tab$height >= phi(inner)))
  expect_true(all(tab$fast * tab$height <= phi(outer)))
  expect_true(all(tab$fast * tab$scale <= width))
  # No more than 21 significant bits in the scales; dyadic interior edges.
  mantissa <- tab$scale / 2^(floor(log2(tab$scale)) - 20)
  expect_identical(mantissa, round(mantissa))
  expect_identical(tab$edge[-(boxes + 1)] * 2^40, round(tab$edge[-(boxes + 1)] * 2^40))
})
