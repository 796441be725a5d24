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
  expect_identical(from_coords$control$sampler, "collapsed")

  # The same places, and so the same chain, from the persons' distances and
  # from the places' table by number and by name.
  from_dist <- tiny(distances = dist(xy))
  expect_equal(from_dist$data$places$place, person_place)
  from_table <- tiny(places = person_place, place_coords = place_xy)
  from_names <- tiny(places = rownames(place_xy)[person_place], place_coords = place_xy)
  from_place_dist <- tiny(places = person_place, place_distances = dist(place_xy))
  for (fit in list(from_dist, from_table, from_names, from_place_dist)) {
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
  # component's system at a time, unless another is asked for.
  expect_identical(tiny(coords = xy, neighbors = 3)$control$sampler, "componentwise")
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
