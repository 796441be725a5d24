# The spatial field: the latent components at fitted and new places against
# a plain-R kriging from the joint normal of the traits and the components
# (ref_components() in helper-places.R), each factor's spatial part, and
# the map drawn from them.

test_that("the components at fitted and new places have the plain-R kriging's mean and covariance", {
  n <- 6000
  cases <- list(list(type = "tesmo_pred"), list(type = "tesmo"),
                list(type = "tesmo_pred", neighbors = 2L), list(type = "tesmo", neighbors = 3L, seed = 5))
  for (args in cases) {
    pc <- do.call(predict_case, args)
    label <- paste(args, collapse = " ")
    a <- predict_lists(pc, n)
    at <- c(2L, 4L, pc$L + 1L, pc$L + 2L)
    a$new_persons$places <- at
    a$new_persons$X <- matrix(0, length(at), ncol(pc$X))
    ref <- ref_components(pc, at)
    set.seed(3)
    draws <- tesmo:::place_components_cpp(a$model, a$draws, a$new_persons, TRUE, 1L)
    expect_equal(colnames(draws)[c(1, 5)], c("w[1,1]", "w[1,2]"))
    expect_normal_draws(draws, ref$mean, ref$cov, label)
  }
})

test_that("each place's components keep their kriging mean and variance without joint new places", {
  n <- 6000
  pc <- predict_case(type = "tesmo")
  a <- predict_lists(pc, n)
  at <- c(1L, pc$L + 1L, pc$L + 2L)
  a$new_persons$places <- at
  a$new_persons$X <- matrix(0, length(at), 0)
  ref <- ref_components(pc, at)
  set.seed(4)
  draws <- tesmo:::place_components_cpp(a$model, a$draws, a$new_persons, FALSE, 1L)
  for (j in seq_len(ncol(draws))) {
    expect_normal_draws(draws[, j, drop = FALSE], ref$mean[j], ref$cov[j, j, drop = FALSE], paste("column", j))
  }
})

test_that("the field is the mixing weights times the components, draw by draw, and maps on every path", {
  rows <- 1:40
  y <- skills$responses[rows, ]
  xy <- skills$persons[rows, c("x", "y")]
  grid <- expand.grid(x = seq(0, 1, length.out = 4), y = seq(0, 1, length.out = 3))
  fits <- list(
    places = tesmo(y, type = "tesmo", pattern = skills$pattern, coords = xy, G = 2,
                   mixing = matrix(c(1, 1, 0, 1), 2), n_iter = 20, burnin = 10, seed = 1),
    nngp = tesmo(y, type = "tesmo_pred", pattern = skills$pattern, coords = xy, neighbors = 4,
                 covariates = ~ age, data = skills$persons[rows, ], n_iter = 20, burnin = 10,
                 chains = 2, seed = 1),
    dense = tesmo(y, type = "tesmo", pattern = skills$pattern, coords = xy, n_iter = 20, burnin = 10,
                  control = tesmo_control(dense = TRUE), seed = 1))
  for (path in names(fits)) {
    fit <- fits[[path]]
    f <- spatial_field(fit, coords = grid, draws = TRUE, joint = FALSE)
    n <- nrow(grid)
    T <- do.call(rbind, lapply(fit$draws, `[[`, "mgp_sd"))
    w <- f$component_draws
    for (k in 1:2) {
      expected <- 0
      for (g in 1:2) {
        label <- sprintf("T[%s,%d]", colnames(skills$pattern)[k], g)
        if (label %in% colnames(T)) expected <- expected + T[, label] * w[, (g - 1) * n + seq_len(n)]
      }
      expect_equal(unname(f$field_draws[, (k - 1) * n + seq_len(n)]), unname(expected), label = path)
    }
    expect_equal(f$field$mean, matrix(colMeans(f$field_draws), n), ignore_attr = TRUE)
    expect_equal(dim(f$components$sd), c(n, 2))
    expect_equal(colnames(f$field$mean), colnames(skills$pattern))

    grDevices::pdf(NULL)
    at_places <- plot(fit, type = "map")
    on_grid <- plot(fit, type = "map", coords = grid)
    grDevices::dev.off()
    expect_equal(dim(at_places$field$mean), c(length(unique(rows)), 2), label = path)
    expect_equal(dim(on_grid$field$sd), c(n, 2), label = path)
  }
})

test_that("the field and its map refuse fits without one by name", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (type in c("eifa", "cifa", "cifa_pred")) {
    expect_error(plot(small_fit(type), type = "map"), sprintf("'x' is a \"%s\" fit", type), fixed = TRUE)
    expect_error(spatial_field(small_fit(type)), sprintf("\"%s\" fit, which has no spatial field", type), fixed = TRUE)
  }
  expect_error(spatial_field(without_traits(small_fit("tesmo"))), "needs the traits, but they were not kept")
  expect_error(plot(small_fit("tesmo"), type = "mapp"), "'type' must be")
  expect_error(plot(small_fit("tesmo"), type = "map", coords = cbind(1, 2, 3)), "'coords' must have 2 columns")
  rows <- 1:20
  by_distance <- tesmo(skills$responses[rows, ], type = "tesmo", pattern = skills$pattern,
                       distances = dist(skills$persons[rows, c("x", "y")]), n_iter = 10, burnin = 5,
                       seed = 1)
  expect_error(plot(by_distance, type = "map"), "has no coordinates to draw a map on")
  expect_equal(dim(spatial_field(by_distance)$field$mean), c(20, 2))
})
