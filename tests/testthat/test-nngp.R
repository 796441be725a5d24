# The NNGP components: ordering and neighbour search against brute force,
# the sparse precision and its place system against the construction from the
# definition in plain R (helper-places.R), and the refusals.

# The m nearest of the candidates to point p, ties by number: brute force.
brute_nearest <- function(coords, p, candidates, m) {
  d2 <- colSums((t(coords[candidates, , drop = FALSE]) - p)^2)
  candidates[order(d2, candidates)][seq_len(min(m, length(candidates)))]
}

test_that("the orderings and both neighbour searches agree with brute force", {
  h <- harness()
  set.seed(1)
  layouts <- list(
    "uniform, 2 coordinates" = matrix(runif(600), 300),
    "integer grid with ties" = as.matrix(expand.grid(1:12, 1:10))[sample(120), ],
    "one coordinate" = matrix(runif(80), 80),
    "three coordinates" = matrix(rnorm(300), 100))
  for (nm in names(layouts)) {
    coords <- unname(layouts[[nm]])
    new_coords <- coords[sample(nrow(coords), 7), , drop = FALSE] + 0.3
    for (m in c(1L, 4L, 15L)) for (ordering in c("maxmin", "coordinate")) {
      out <- h$h_nngp_neighbors(coords, m, new_coords, ordering)
      ord <- ref_order(coords, ordering)
      expect_equal(out$order, ord, info = paste(nm, ordering))
      if (ordering == "maxmin") {
        # Each place is at least as far from the places before it as any later one.
        D <- as.matrix(dist(coords))[out$order, out$order]
        gaps <- vapply(2:nrow(D), function(k) min(D[k, seq_len(k - 1)]), 0)
        expect_true(all(diff(gaps) <= 1e-12), info = nm)
      }
      position <- order(ord)
      earlier <- lapply(seq_len(nrow(coords)), function(l) {
        brute_nearest(coords, coords[l, ], ord[seq_len(position[l] - 1)], m)
      })
      expect_equal(lapply(out$earlier, as.numeric), lapply(earlier, as.numeric), info = paste(nm, ordering, m))
      fitted <- vapply(seq_len(nrow(new_coords)), function(j) {
        brute_nearest(coords, new_coords[j, ], seq_len(nrow(coords)), m)
      }, numeric(m))
      expect_equal(out$fitted, matrix(fitted, m), info = paste(nm, m, "new places"))
    }
  }
})

test_that("the NNGP precision and its place system match the construction from the definition", {
  h <- harness()
  L <- 9
  count <- c(3, 1, 2, 1, 1, 1, 1, 1, 1)
  # The components of a place are factorised side by side, so the coupling W
  # of several components is where an ordering fault would show.
  for (G in 1:3) for (ordering in c("maxmin", "coordinate")) {
    a <- place_case(N = 12, L = L, K = 2, G = G, neighbors = 3, neighbor_order = ordering, seed = 7)
    ref <- lapply(a$phi, function(p) ref_nngp(a$coords, a$neighbors, p, ordering))
    coupled <- crossprod(matrix(rnorm(G * (G + 1)), G + 1, G))
    for (W in list(matrix(0, G, G), coupled)) {
      Q <- kronecker(W, diag(count))
      for (g in 1:G) {
        at <- (g - 1) * L + 1:L
        Q[at, at] <- Q[at, at] + ref[[g]]$precision
      }
      H <- matrix(rnorm(G * L * 3), G * L)
      out <- h$h_place_system(a, W, count, H)
      expect_equal(out$log_det_cov, sum(vapply(ref, `[[`, 0, "log_det")), tolerance = 1e-10)
      expect_equal(out$log_det, c(determinant(Q)$modulus), tolerance = 1e-10)
      expect_equal(out$inverse, solve(Q), tolerance = 1e-9)
      # The whitened columns keep the quadratic forms h' Q^-1 h.
      expect_equal(crossprod(out$whitened), t(H) %*% solve(Q, H), tolerance = 1e-9)
    }
  }
})

test_that("NNGP components refuse coinciding places, too few neighbours, an unknown ordering and a singular system", {
  h <- harness()
  a <- place_case(N = 6, L = 5, neighbors = 2, seed = 8)
  dup <- a
  dup$coords[4, ] <- dup$coords[2, ]
  expect_error(h$h_place_system(dup, matrix(0, 2, 2), rep(1, 5), matrix(0, 10, 1)),
               "places 2 and 4 have the same coordinates")
  none <- a
  none$neighbors <- 0L
  expect_error(h$h_place_system(none, matrix(0, 2, 2), rep(1, 5), matrix(0, 10, 1)),
               "number of neighbours must be at least 1")
  unknown <- a
  unknown$neighbor_order <- "random"
  expect_error(h$h_place_system(unknown, matrix(0, 2, 2), rep(1, 5), matrix(0, 10, 1)),
               "unknown ordering of the places 'random'")
  expect_error(h$h_place_system(a, matrix(-1e3, 2, 2), rep(1, 5), matrix(0, 10, 1)),
               "decomposition failed")
})
