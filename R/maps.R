#' The spatial field of a fit: latent components and each factor's spatial part
#'
#' For fits of type `"tesmo"` and `"tesmo_pred"`: the values of the latent
#' components at places, and each factor's spatial part there, without any
#' person's own variation. At place \eqn{s} the spatial part of the traits is
#' \eqn{T w(s)}{T w(s)}, the mixing weights times the components' values;
#' a person there has traits \eqn{\mu_i + T w(s) + v_i}{mu_i + T w(s) + v_i}
#' (see Model in [tesmo()]), so the field is what persons at one place share.
#'
#' At every kept draw, the components' values at the fitted places are drawn
#' from their conditional distribution given the fitted persons' traits
#' (normal, through the place systems of the fit), and carried to new places
#' by kriging: the exact components' conditional normal given the fitted
#' places, or with `neighbors` each new place's regression on its nearest
#' fitted places. The summaries are the means and standard deviations of
#' these draws: the posterior of the field at the places.
#'
#' @param object A fit of type `"tesmo"` or `"tesmo_pred"` from [tesmo()],
#'   with its traits' draws (`keep_theta = TRUE`).
#' @param coords Places to give the field at, by their coordinates (a matrix
#'   or data frame with the fit's coordinate columns, one row per place; a
#'   grid, say). Rows equal to a fitted place's coordinates are that place.
#' @param places Or fitted places by their row numbers or names (a fit with
#'   `places`); with `cross_distances` and `distances`, new places as in
#'   [predict()][predict.tesmo].
#' @param distances,cross_distances For a fit with distances instead of
#'   coordinates: new places' distances among themselves and to the fitted
#'   places (or persons), as in [predict()][predict.tesmo].
#' @param draws Also return the draws (one row per used draw, chains one
#'   after another).
#' @param joint Draw the components at the new places jointly (`TRUE`) or
#'   each place from its own conditional (`FALSE`, cheaper for a large grid;
#'   each place's summaries are the same either way).
#' @param thin Use every `thin`-th kept draw of each chain.
#' @return A list with `field`, a list of `mean` and `sd` (places x K, the
#'   spatial part of each factor), `components`, the same for the latent
#'   components (places x G), and `coords`, the places' coordinates (where
#'   the fit has coordinates). Without `coords` and `places` the places are
#'   the fitted ones, in the order of the fit's places. With `draws = TRUE`,
#'   also `field_draws` (columns `F[place,factor]`) and `component_draws`
#'   (columns `w[place,g]`).
#' @seealso [plot()][plot.tesmo] with `type = "map"` draws the field;
#'   `vignette("spatial", package = "tesmo")`.
#' @examples
#' # The persons' districts as their places
#' fit <- tesmo(skills$responses, type = "tesmo", pattern = skills$pattern,
#'              places = skills$persons$district, place_coords = skills$districts,
#'              seed = 1)
#' grid <- expand.grid(x = seq(0, 1, length.out = 5), y = seq(0, 1, length.out = 5))
#' f <- spatial_field(fit, coords = grid)
#' head(f$field$mean)
#' @export
spatial_field <- function(object, coords = NULL, places = NULL, distances = NULL,
                          cross_distances = NULL, draws = FALSE, joint = TRUE, thin = 1) {
  object <- with_places(object)
  draws <- check_flag(draws, "draws")
  joint <- check_flag(joint, "joint")
  thin <- check_thin(thin, nrow(object$draws[[1]]$c), "the draws per chain")
  sp <- object$data$places
  L <- max(sp$place)
  if (is.null(coords) && is.null(places) && is.null(distances) && is.null(cross_distances)) {
    np <- list(place = seq_len(L), new = list())
    xy <- sp$coords
    names <- sp$labels
  } else {
    np <- new_places(object, coords, places, distances, cross_distances, NULL)
    xy <- if (!is.null(coords)) as.matrix(coords)
    names <- rownames(coords)
  }
  d <- object$dims
  n <- length(np$place)
  at <- new_place_persons(matrix(0, n, ncol(object$data$X)), np)
  w <- do.call(rbind, lapply(object$draws, function(ch) {
    place_components_cpp(place_model(object, ch), ch, at, joint, thin)
  }))
  T <- do.call(rbind, lapply(object$draws, function(ch) ch$mgp_sd[seq(1, nrow(ch$mgp_sd), by = thin), , drop = FALSE]))
  f <- field_of_components(w, T, object$mixing, n)
  out <- list(field = place_summary(f, n, names, factor_names(object)),
              components = place_summary(w, n, names, paste0("component", seq_len(d$G))),
              coords = xy)
  if (draws) {
    colnames(f) <- sprintf("F[%d,%s]", rep(seq_len(n), d$K), rep(factor_names(object), each = n))
    out$field_draws <- f
    out$component_draws <- w
  }
  out
}

# Each factor's spatial part T w at the places, draw by draw: `w` has one row
# per draw with the n places of component 1, then component 2, ...; `T_free`
# the draws of the free mixing weights (column-major over the K x G
# `mixing`). Returns the same layout over factors.
field_of_components <- function(w, T_free, mixing, n) {
  K <- nrow(mixing)
  G <- ncol(mixing)
  free <- which(mixing != 0)
  f <- matrix(0, nrow(w), n * K)
  for (j in seq_along(free)) {
    k <- (free[j] - 1L) %% K + 1L
    g <- (free[j] - 1L) %/% K + 1L
    f[, (k - 1L) * n + seq_len(n)] <- f[, (k - 1L) * n + seq_len(n)] + T_free[, j] * w[, (g - 1L) * n + seq_len(n)]
  }
  f
}

place_summary <- function(draws, n, names, columns) {
  shape <- function(v) matrix(v, n, length(columns), dimnames = list(names, columns))
  list(mean = shape(colMeans(draws)), sd = shape(apply(draws, 2, stats::sd)))
}

# A spatial fit with its places: a fit through places as it is; a fit on the
# dense path grouped by places as a fit through places would be (the
# posterior is the same), from its coordinates or its persons at distance 0.
with_places <- function(object, arg = "object") {
  check_fit(object, arg)
  if (!is_spatial(object$type)) {
    arg_error(arg, sprintf("is a \"%s\" fit, which has no spatial field; the field needs type \"tesmo\" or \"tesmo_pred\"",
                                object$type))
  }
  group_draws(object, "Theta", arg = arg)  # the field is drawn given the traits' draws
  if (!is.null(object$data$places)) return(object)
  sp <- if (!is.null(object$data$coords)) places_of_coords(object$data$coords) else places_of_distances(object$data$D)
  if (is.null(sp$place)) {
    arg_error(arg, "has distances that do not group the persons by places, so there is no field at places to give")
  }
  sp$given <- if (!is.null(object$data$coords)) "coords" else "distances"
  object$data$places <- sp
  object
}

# The map of plot(fit, type = "map"): for each factor, the posterior mean and
# standard deviation of its spatial part, at the fitted places or on the
# places in `coords` (drawn as an image where they form a full rectangular
# grid, as coloured points otherwise). Returns the field, invisibly.
plot_map <- function(x, coords = NULL, joint = FALSE, palette = c("Blue-Red 2", "viridis"), ...) {
  x <- with_places(x, "x")
  xy <- if (is.null(coords)) x$data$places$coords else as.matrix(coords)
  if (is.null(xy) || ncol(xy) != 2L) {
    arg_error(if (is.null(coords)) "x" else "coords",
              if (is.null(xy)) "has no coordinates to draw a map on (it was fitted with distances)"
              else sprintf("must have 2 columns to draw a map, not %d", ncol(xy)))
  }
  field <- spatial_field(x, coords = coords, joint = joint)
  K <- x$dims$K
  factors <- factor_names(x)
  old <- graphics::par(mfrow = c(K, 2), mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  for (k in seq_len(K)) {
    m <- field$field$mean[, k]
    s <- field$field$sd[, k]
    draw_values(xy, m, grDevices::hcl.colors(64, palette[1]), c(-1, 1) * max(abs(m)),
                sprintf("Spatial part of %s: mean", factors[k]), ...)
    draw_values(xy, s, grDevices::hcl.colors(64, palette[2]), range(s),
                sprintf("Spatial part of %s: sd", factors[k]), ...)
  }
  invisible(field)
}

# Values at points on a colour scale over `range`: an image when the points
# fill a rectangular grid, coloured points otherwise; a colour key in the
# margin.
draw_values <- function(xy, v, colors, range, main, ...) {
  if (diff(range) == 0) range <- range + c(-1, 1)
  xs <- sort(unique(xy[, 1]))
  ys <- sort(unique(xy[, 2]))
  labs <- colnames(xy) %||% c("x", "y")
  if (length(xs) > 1L && length(ys) > 1L && length(xs) * length(ys) == nrow(xy) &&
      !anyDuplicated(xy)) {
    z <- matrix(NA_real_, length(xs), length(ys))
    z[cbind(match(xy[, 1], xs), match(xy[, 2], ys))] <- v
    graphics::image(xs, ys, z, col = colors, zlim = range, xlab = labs[1], ylab = labs[2],
                    main = main, ...)
  } else {
    at <- pmin(pmax(ceiling((v - range[1]) / diff(range) * length(colors)), 1), length(colors))
    graphics::plot(xy, col = colors[at], pch = 19, xlab = labs[1], ylab = labs[2], main = main, ...)
  }
  key <- pretty(range, 4)
  key <- key[key >= range[1] & key <= range[2]]
  graphics::legend("topright", legend = format(key), fill = colors[pmax(1, ceiling((key - range[1]) / diff(range) * length(colors)))],
                   bg = "white", cex = 0.7, inset = 0.01)
}
