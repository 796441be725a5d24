# The R layer of the structured path: finding the places, choosing the path,
# the refusals, reproducibility and prediction through places.

y <- skills$responses[1:40, ]
pat <- skills$pattern
# 40 persons at 9 places: the persons' coordinates repeat their place's.
set.seed(12)
place_xy <- matrix(round(runif(18), 3), 9, dimnames = list(paste0("site", 1:9), c("x", "y")))
person_place <- c(1:9, sample(9, 31, replace = TRUE))
xy <- place_xy[person_place, ]
tiny <- function(...) {
  suppressWarnings(tesmo(y, type = "tesmo", pattern = pat, n_iter = 4, burnin = 2, seed = 5,
                         progress = FALSE, ...))
}

test_that("places come from equal coordinates, persons at distance 0 or a table of places", {
  from_coords <- tiny(coords = xy)
  sp <- from_coords$data$places
  expect_equal(sp$place, person_place)
  expect_equal(sp$coords, unname(place_xy))
  expect_null(from_coords$data$D)
  expect_identical(from_coords$control$sampler, "expanded")

  # The same places, and so the same chain, from the persons' distances and
  # from the places' table by number and by name.
  from_dist <- tiny(distances = dist(xy))
  expect_equal(from_dist$data$places$place, person_place)
  from_table <- tiny(places = person_place, place_coords = place_xy)
  from_names <- tiny(places = rownames(place_xy)[person_place], place_coords = place_xy)
  from_place_dist <- tiny(places = person_place, place_distances = dist(place_xy))
  # A factor is matched by its labels, on either table.
  from_factor <- tiny(places = factor(rownames(place_xy)[person_place]), place_distances = dist(place_xy))
  from_factor_coords <- tiny(places = factor(rownames(place_xy)[person_place]), place_coords = place_xy)
  for (fit in list(from_dist, from_table, from_names, from_place_dist, from_factor, from_factor_coords)) {
    expect_identical(fit$draws, from_coords$draws)
    expect_identical(fit$priors$phi_median, from_coords$priors$phi_median)
  }
})

test_that("the default length-scale median is the median distance between persons", {
  D <- as.matrix(dist(xy))
  expect_identical(tiny(coords = xy)$priors$phi_median, rep(median(D[lower.tri(D)]), 2))
  odd <- person_place[-40]  # an odd number of person pairs
  sp <- tesmo:::prepare_places(NULL, NULL, odd, place_xy, NULL, NULL, length(odd))
  Do <- as.matrix(dist(place_xy[odd, ]))
  expect_identical(tesmo:::median_person_distance(sp), median(Do[lower.tri(Do)]))
})

test_that("the path follows the size of the systems unless asked for", {
  own <- tiny(coords = skills$persons[1:40, c("x", "y")])  # a place per person, G = K
  expect_null(own$data$D)
  three <- tiny(coords = skills$persons[1:40, c("x", "y")], G = 3)  # L G > N K
  expect_null(three$data$places)
  expect_equal(dim(three$data$D), c(40, 40))
  expect_identical(three$control$sampler, "plain")
  dense <- tiny(coords = xy, control = tesmo_control(dense = TRUE))
  expect_null(dense$data$places)
  expect_identical(dense$control$sampler, "plain")
  # Same model, same prior: the dense fit's length-scale median is the same.
  expect_identical(dense$priors$phi_median, tiny(coords = xy)$priors$phi_median)
  plain <- tiny(coords = xy, control = tesmo_control(sampler = "plain"))
  expect_identical(plain$control$sampler, "plain")
  # Nearest-neighbour components take the sampler that factorises one
  # component's system at a time where the joint systems have more than 500
  # values (L G), unless another is asked for.
  expect_identical(tiny(coords = xy, neighbors = 3)$control$sampler, "expanded")
  many <- function(G) {
    tesmo:::resolve_model(skills$responses, type = "tesmo", pattern = pat, G = G,
                          coords = skills$persons[, c("x", "y")], neighbors = 3)$control$sampler
  }
  expect_identical(c(many(3), many(4)), c("expanded", "componentwise"))
  expect_identical(tiny(coords = xy, neighbors = 3, control = tesmo_control(sampler = "collapsed"))$control$sampler,
                   "collapsed")
  expect_false(identical(plain$draws, tiny(coords = xy)$draws))
})

test_that("fits through places are reproducible and chains differ", {
  for (extra in list(list(coords = xy), list(coords = xy, neighbors = 3),
                     list(coords = xy, neighbors = 3, control = tesmo_control(sampler = "augmented")))) {
    a <- do.call(tiny, c(extra, list(chains = 2)))
    b <- do.call(tiny, c(extra, list(chains = 2)))
    expect_identical(a$draws, b$draws)
    expect_false(identical(a$draws[[1]]$theta, a$draws[[2]]$theta))
  }
  # The ordering of the places is part of the nearest-neighbour prior.
  by_coordinate <- tiny(coords = xy, neighbors = 3, neighbor_order = "coordinate")
  expect_identical(by_coordinate$data$places$neighbor_order, "coordinate")
  expect_false(identical(by_coordinate$draws, tiny(coords = xy, neighbors = 3)$draws))
})

test_that("malformed places, distances and neighbours are refused with clear messages", {
  bad_dist <- as.matrix(dist(place_xy))
  asym <- bad_dist; asym[1, 2] <- asym[1, 2] + 1
  zero <- bad_dist; zero[3, 5] <- zero[5, 3] <- 0
  neg <- bad_dist; neg[3, 5] <- neg[5, 3] <- -1
  dup_xy <- place_xy; dup_xy[4, ] <- dup_xy[2, ]
  cases <- list(
    list(list(places = person_place, place_coords = rbind(place_xy, site10 = c(2, 2))),
         "'place_coords' has places without persons: row\\(s\\) site10"),
    list(list(places = person_place, place_distances = bad_dist[, -1]), "'place_distances' must be square"),
    list(list(places = person_place, place_distances = asym), "'place_distances' must be symmetric"),
    list(list(places = person_place, place_distances = zero), "puts places 3 and 5 at distance 0"),
    list(list(places = person_place, place_distances = neg), "must not contain negative distances"),
    list(list(places = person_place, place_coords = dup_xy), "gives two places the same coordinates \\(row 4"),
    list(list(places = c(person_place[-1], 10), place_coords = place_xy), "'places' must be row numbers of 'place_coords' \\(1 to 9\\)"),
    list(list(places = rep("nowhere", 40), place_coords = place_xy), "'places' names places that are not rows of 'place_coords': nowhere"),
    list(list(places = person_place[-1], place_coords = place_xy), "'places' must give the place of each of the 40 persons"),
    # Places by name need named rows: automatic row names (of a data frame,
    # or "1" to "9" of a 'dist' of an unnamed table) are not names.
    list(list(places = factor(person_place), place_coords = as.data.frame(unname(place_xy))),
         "'places' are names of places, but the rows of 'place_coords' have none to match them: give row numbers \\(1 to 9\\) or name the rows"),
    list(list(places = factor(person_place), place_distances = dist(unname(place_xy))),
         "'places' are names of places, but the rows of 'place_distances' have none to match them: give row numbers \\(1 to 9\\)"),
    list(list(places = as.character(person_place), place_distances = as.matrix(dist(unname(place_xy)))),
         "'places' are names of places, but the rows of 'place_distances' have none"),
    list(list(places = person_place), "'places' need either 'place_coords' or 'place_distances'"),
    list(list(places = person_place, coords = xy, place_coords = place_xy), "'places' cannot be combined with 'coords'"),
    list(list(place_coords = place_xy, coords = xy), "'place_coords' needs 'places'"),
    list(list(coords = xy, neighbors = 2.5), "'neighbors' must be a single positive whole number"),
    list(list(coords = xy, neighbors = 0), "'neighbors' must be a single positive whole number"),
    list(list(coords = xy, neighbors = 9), "'neighbors' must be less than the number of places: 9 neighbours need at least 10 places, there are 9"),
    list(list(distances = dist(xy), neighbors = 3), "'neighbors' needs coordinates"),
    list(list(coords = xy, neighbors = 3, neighbor_order = "random"), "'neighbor_order' must be one of \"maxmin\", \"coordinate\""),
    list(list(coords = xy, neighbor_order = "coordinate"), "'neighbor_order' is used only with 'neighbors'"),
    list(list(coords = xy, neighbors = 3, control = tesmo_control(dense = TRUE)), "'dense' cannot be TRUE with 'neighbors'"),
    list(list(coords = xy, control = tesmo_control(dense = TRUE, sampler = "collapsed")), "\"collapsed\" is not available"),
    list(list(coords = xy, control = tesmo_control(dense = TRUE, sampler = "augmented")),
         "\"augmented\" draws the place values of the spatial types through places; model type \"tesmo\" on the dense path has none"),
    list(list(coords = xy, control = tesmo_control(dense = TRUE, sampler = "componentwise")),
         "\"componentwise\" draws the place values of the spatial types through places; model type \"tesmo\" on the dense path has none"))
  for (case in cases) expect_error(do.call(tiny, case[[1]]), case[[2]])
  expect_error(tesmo(y, type = "cifa", pattern = pat, control = tesmo_control(sampler = "augmented")),
               "model type \"cifa\" has none")
  expect_error(tesmo_control(dense = NA), "'dense' must be TRUE or FALSE")
  expect_error(tesmo(y, type = "cifa", pattern = pat, places = person_place), "'places' is used only by model types")
  # Persons at distance 0 but at different distances from others are no places.
  D <- as.matrix(dist(xy))
  D[1, 2] <- D[2, 1] <- 0
  expect_error(tiny(distances = D, control = tesmo_control(dense = FALSE)),
               "'dense' cannot be FALSE here: the distances do not group the persons by places")
})

test_that("new persons are placed at fitted places by their coordinates or names, others at new places", {
  fit <- tiny(coords = xy, chains = 1)
  new_xy <- rbind(place_xy[3, ], c(0.5, 0.5), place_xy[7, ], c(0.5, 0.5), c(0.1, 0.9))
  np <- tesmo:::new_places(fit, new_xy, NULL, NULL, NULL, NULL)
  expect_equal(np$place, c(3, 10, 7, 10, 11))
  expect_equal(np$new$coords, NULL)
  expect_equal(np$new$cross_distances, as.matrix(dist(rbind(new_xy[c(2, 5), ], place_xy)))[1:2, 3:11],
               ignore_attr = TRUE)
  by_name <- tiny(places = rownames(place_xy)[person_place], place_distances = dist(place_xy))
  expect_equal(tesmo:::new_places(by_name, NULL, c("site2", "site9"), NULL, NULL, NULL)$place, c(2, 9))
  cross <- matrix(c(seq(0.1, 0.9, by = 0.1)), 1, 9, dimnames = list("school", NULL))
  np2 <- tesmo:::new_places(by_name, NULL, c("school", "site1"), matrix(0, 1, 1), cross, NULL)
  expect_equal(np2$place, c(10, 1))
  expect_equal(np2$new$cross_distances, unname(cross))
  # A factor names places as characters do; a single new place needs no
  # distances among the new places, two do.
  expect_identical(tesmo:::new_places(by_name, NULL, factor(c("site2", "site9")), NULL, NULL, NULL)$place, c(2L, 9L))
  school <- matrix(sqrt(colSums((t(place_xy) - c(0.5, 0.5))^2)), 1, dimnames = list("school", NULL))
  set.seed(3)
  one_new <- predict(by_name, places = c("school", "site1"), cross_distances = school)
  set.seed(3)
  expect_identical(one_new, predict(by_name, places = c("school", "site1"), cross_distances = school,
                                    distances = matrix(0, 1, 1)))
  expect_error(predict(by_name, places = c("school", "park"), cross_distances = rbind(school, park = school[1, ] + 0.05)),
               "'distances' among the 2 new places \\(the rows of 'cross_distances'\\) are missing: give them as a 2 x 2 matrix")
  # Without names of places (an unnamed table), places by name are refused alike.
  unnamed <- tiny(places = person_place, place_distances = dist(unname(place_xy)))
  expect_null(unnamed$data$places$labels)
  expect_error(predict(unnamed, places = factor(c(2, 9))),
               "'places' are names of places, but the fit's places have none .*: give their numbers \\(1 to 9\\)")

  set.seed(1)
  p <- predict(fit, coords = new_xy)
  expect_equal(dim(p$draws), c(4, 10))
  # Two new persons at one new place share the components there but not
  # their own parts.
  expect_false(isTRUE(all.equal(p$draws[, 2], p$draws[, 4])))
  expect_error(predict(fit, distances = matrix(0, 1, 1)), "'coords' of the new persons are required")
  expect_error(predict(by_name, places = "nowhere"), "'places' must name or number fitted places \\(1 to 9\\)")
  # Scoring from answers runs through the places as well.
  scored <- predict(fit, newdata = y[1:2, ], coords = new_xy[1:2, ])
  expect_equal(dim(scored$draws), c(4, 4))
  expect_true(all(is.finite(scored$draws)))
})

# The plain-R case of ref_predictive() (helper-places.R) at stored draw s of
# a one-chain fit of the persons of `xy`, for new persons at `place_new`
# (place_xy's rows, then the rows of `new_xy`).
fitted_draw_case <- function(fit, s, place_new, new_xy) {
  ch <- fit$draws[[1]]
  K <- fit$dims$K
  T <- fit$mixing
  T[T != 0] <- ch$mgp_sd[s, ]
  corr_chol <- matrix(0, K, K)
  corr_chol[lower.tri(corr_chol, diag = TRUE)] <- ch$corr_chol[s, ]
  all_xy <- rbind(unname(place_xy), new_xy)
  list(K = K, G = fit$dims$G, N = fit$dims$N, type = fit$type, place = person_place,
       place_new = place_new, X = matrix(0, fit$dims$N, 0), X_new = matrix(0, length(place_new), 0),
       D_all = as.matrix(dist(all_xy)), xy = all_xy, L = nrow(place_xy), L_new = nrow(new_xy),
       neighbors = fit$data$places$neighbors,
       params = list(theta = ch$theta[s, ], corr_chol = corr_chol, T = T, phi = ch$mgp_phi[s, ],
                     V_sd = c(attr(ch, "V_sd"))))
}

# Draws of new persons, one row per stored draw, each whitened by that draw's
# plain-R predictive mean and covariance, are N(0, 1): every column's mean
# is 0 and its mean square 1, within Monte Carlo error (from the effective
# sample size, as scoring's sweeps may leave the rows correlated).
expect_predictive_draws <- function(draws, refs, label) {
  Z <- t(vapply(seq_along(refs), function(s) {
    c(backsolve(chol(refs[[s]]$cov), draws[s, ] - c(refs[[s]]$mean), transpose = TRUE))
  }, numeric(ncol(draws))))
  mc_z <- function(x) 4.5 * sd(x) / sqrt(posterior::ess_mean(x))
  for (j in seq_len(ncol(Z))) {
    expect_lt(abs(mean(Z[, j])), mc_z(Z[, j]), label = paste(label, "mean of", colnames(draws)[j]))
    expect_lt(abs(mean(Z[, j]^2) - 1), mc_z(Z[, j]^2), label = paste(label, "mean square of", colnames(draws)[j]))
  }
}

test_that("new persons at fitted places, at new places and both in one call are predicted and scored on every path", {
  fit_of <- function(...) {
    suppressWarnings(tesmo(y, type = "tesmo", pattern = pat, coords = xy, n_iter = 150, burnin = 50,
                           chains = 1, seed = 5, progress = FALSE, ...))
  }
  fits <- list(dense = fit_of(control = tesmo_control(dense = TRUE)), exact = fit_of(),
               nngp = fit_of(neighbors = 3))
  expect_null(fits$dense$data$places)
  kinds <- list(fitted = list(place_new = c(3, 7), new_xy = matrix(0, 0, 2)),
                mixed = list(place_new = c(3, 10, 7), new_xy = rbind(c(0.5, 0.5))))
  for (path in names(fits)) {
    fit <- fits[[path]]
    for (kind in names(kinds)) {
      k <- kinds[[kind]]
      coords <- rbind(unname(place_xy), k$new_xy)[k$place_new, , drop = FALSE]
      n_new <- length(k$place_new)
      label <- paste(path, kind)
      refs <- lapply(seq_len(150), function(s) ref_predictive(fitted_draw_case(fit, s, k$place_new, k$new_xy)))
      set.seed(1)
      predicted <- predict(fit, coords = coords)
      expect_identical(dim(predicted$draws), c(150L, 2L * n_new), label = label)
      expect_predictive_draws(predicted$draws, refs, paste(label, "predicted"))
      # Without answers, scoring draws from the same predictive distribution.
      no_answers <- matrix(NA_real_, n_new, ncol(y), dimnames = list(NULL, colnames(y)))
      set.seed(2)
      expect_predictive_draws(predict(fit, newdata = no_answers, coords = coords)$draws, refs,
                              paste(label, "scored without answers"))
      scored <- predict(fit, newdata = y[seq_len(n_new), ], coords = coords)
      expect_identical(dim(scored$draws), c(150L, 2L * n_new), label = label)
      expect_true(all(is.finite(scored$draws)), label = label)
    }
  }
})

test_that("new persons at fitted places named by 'places' are predicted and scored as by their coordinates", {
  new_xy <- place_xy[c(3, 7), ]
  answers <- y[1:2, ]
  for (neighbors in list(NULL, 3)) {
    from_coords <- tiny(coords = xy, neighbors = neighbors)
    tables <- if (is.null(neighbors)) list(place_coords = place_xy, place_distances = dist(place_xy)) else list(place_coords = place_xy)
    for (table in names(tables)) {
      label <- paste(table, if (is.null(neighbors)) "exact" else "nngp")
      args <- list(places = rownames(place_xy)[person_place], neighbors = neighbors)
      args[[table]] <- tables[[table]]
      from_table <- do.call(tiny, args)
      for (places in list(c(3, 7), c("site3", "site7"))) {
        set.seed(4)
        by_coords <- predict(from_coords, coords = new_xy)
        set.seed(4)
        expect_identical(predict(from_table, places = places), by_coords, label = label)
        set.seed(4)
        by_coords <- predict(from_coords, newdata = answers, coords = new_xy)
        set.seed(4)
        expect_identical(predict(from_table, newdata = answers, places = places), by_coords, label = label)
      }
    }
  }
})
