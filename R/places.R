# The places of the spatial types, shared by fitting and prediction: person
# distances or coordinates checked, persons grouped by places (from equal
# coordinates, persons at distance 0 or a table of places), and the
# distances and the default length-scale prior median derived from them.

# Person distances or coordinates, checked: a distance matrix (or `dist`
# object) as D, or coordinates (with D left NULL).
prepare_distances <- function(distances, coords, N, arg_d = "distances", arg_c = "coords") {
  if (!is.null(distances) && !is.null(coords)) {
    arg_error(arg_d, sprintf("and '%s' must not both be given", arg_c))
  }
  if (is.null(distances) && is.null(coords)) {
    arg_error(arg_d, sprintf("or '%s' must be given for this model type (or 'places' with 'place_coords' or 'place_distances')", arg_c))
  }
  if (!is.null(coords)) {
    return(list(D = NULL, coords = check_coords(coords, N, arg_c, " of 'y'")))
  }
  list(D = check_distance_matrix(distances, N, arg_d, " of 'y'"), coords = NULL)
}

# Persons grouped by places, for the structured path of the spatial types.
# The places come from `places` (a place per person) with `place_coords` or
# `place_distances` (one row per place), from equal rows of `coords`, or from
# persons at distance 0 in `distances`. Returns a list with
#   place      the place of each person, 1..L (NULL when `distances` do not
#              group the persons consistently: then only the dense path fits);
#   coords     the places' coordinates (L x d), or NULL;
#   distances  the places' distances (L x L), or NULL (computed from coords
#              where needed);
#   labels     the places' names (NULL where they have none);
#   neighbors  the NNGP's number of neighbours, or NULL for exact components;
#   neighbor_order  with neighbors, the places' ordering ("maxmin" or "coordinate");
#   given      how the places were given: "coords", "distances" or "places";
#   person_coords, D  the persons' coordinates and distances as given.
prepare_places <- function(distances, coords, places, place_coords, place_distances, neighbors, N,
                           neighbor_order = neighbor_orders) {
  if (!is.null(neighbors)) {
    if (length(neighbors) != 1L || !is_whole(neighbors) || neighbors < 1) {
      arg_error("neighbors", "must be a single positive whole number (or NULL for the exact model)")
    }
    neighbors <- check_count(neighbors, "neighbors", min = 1L)
    if (identical(neighbor_order, neighbor_orders)) neighbor_order <- neighbor_orders[1]
    if (!is.character(neighbor_order) || length(neighbor_order) != 1L || !neighbor_order %in% neighbor_orders) {
      arg_error("neighbor_order", "must be one of ", paste0("\"", neighbor_orders, "\"", collapse = ", "))
    }
  } else if (!identical(neighbor_order, neighbor_orders)) {
    arg_error("neighbor_order", "is used only with 'neighbors'")
  }
  if (is.null(places)) {
    if (!is.null(place_coords) || !is.null(place_distances)) {
      arg_error(if (is.null(place_coords)) "place_distances" else "place_coords",
                "needs 'places', the place of each person")
    }
    dd <- prepare_distances(distances, coords, N)
    sp <- if (!is.null(dd$coords)) places_of_coords(dd$coords) else places_of_distances(dd$D)
    sp$person_coords <- dd$coords
    sp$D <- dd$D
    sp$given <- if (!is.null(dd$coords)) "coords" else "distances"
  } else {
    if (!is.null(distances) || !is.null(coords)) {
      arg_error("places", sprintf("cannot be combined with '%s': give the places' own 'place_coords' or 'place_distances'",
                                  if (is.null(coords)) "distances" else "coords"))
    }
    sp <- places_of_table(places, place_coords, place_distances, N)
    sp$given <- "places"
  }
  if (!is.null(neighbors)) {
    if (is.null(sp$coords)) {
      arg_error("neighbors", "needs coordinates ('coords' or 'place_coords'): the nearest-neighbour process orders and searches the places by them, distances alone do not suffice")
    }
    L <- nrow(sp$coords)
    if (L < neighbors + 1L) {
      arg_error("neighbors", sprintf("must be less than the number of places: %d neighbours need at least %d places, there are %d",
                                     neighbors, neighbors + 1L, L))
    }
  }
  sp$neighbors <- neighbors
  if (!is.null(neighbors)) sp$neighbor_order <- neighbor_order
  sp
}

# The orderings of the places for the nearest-neighbour process, the default
# first.
neighbor_orders <- c("maxmin", "coordinate")

# Places from equal rows of the persons' coordinates, numbered in the order in
# which they first appear. Rows are compared exactly, after sorting.
places_of_coords <- function(coords) {
  N <- nrow(coords)
  o <- do.call(order, unname(as.data.frame(coords)))
  sorted <- coords[o, , drop = FALSE]
  new_group <- c(TRUE, rowSums(sorted[-1, , drop = FALSE] != sorted[-N, , drop = FALSE]) > 0)
  group <- integer(N)
  group[o] <- cumsum(new_group)
  first <- !duplicated(group)
  place <- match(group, group[first])
  list(place = place, coords = coords[first, , drop = FALSE], distances = NULL, labels = NULL)
}

# Places from persons at distance 0. The grouping is consistent when persons
# of one place are at the same distances from everyone; otherwise there are
# no places.
places_of_distances <- function(D) {
  N <- nrow(D)
  place <- integer(N)
  L <- 0L
  for (i in seq_len(N)) {
    if (place[i] == 0L) {
      L <- L + 1L
      place[D[, i] == 0 & place == 0L] <- L
    }
  }
  first <- match(seq_len(L), place)
  if (L < N && any(D != D[first[place], first[place]])) {
    return(list(place = NULL, coords = NULL, distances = NULL, labels = NULL))
  }
  list(place = place, coords = NULL, distances = D[first, first, drop = FALSE], labels = NULL)
}

# Row names "1" to "L" in order are R's automatic ones (of a 'dist' made
# from an unnamed table, say), not names of places: as for a data frame's
# automatic row names, the places then have no names, and places given by
# name (characters or a factor) are refused on either kind of table.
automatic_names_dropped <- function(labels) {
  if (identical(labels, as.character(seq_along(labels)))) NULL else labels
}

# Places given as a table: `places` names or numbers a row of `place_coords`
# or `place_distances` for every person.
places_of_table <- function(places, place_coords, place_distances, N) {
  if (is.null(place_coords) == is.null(place_distances)) {
    arg_error("places", "need either 'place_coords' or 'place_distances' (one row per place), not both or neither")
  }
  table_arg <- if (is.null(place_coords)) "place_distances" else "place_coords"
  tab <- if (is.null(place_coords)) place_distances else place_coords
  if (inherits(tab, "dist")) tab <- as.matrix(tab)
  if (is.data.frame(tab)) tab <- as.matrix(tab)
  if (is.numeric(tab) && is.null(dim(tab))) tab <- cbind(tab)
  if (!is.matrix(tab) || !is.numeric(tab) || nrow(tab) == 0L) {
    arg_error(table_arg, "must be a numeric matrix with one row per place")
  }
  L <- nrow(tab)
  labels <- automatic_names_dropped(rownames(tab))
  named <- is.factor(places) || is.character(places)
  if (is.factor(places)) places <- as.character(places)
  if (length(places) != N || anyNA(places)) {
    arg_error("places", sprintf("must give the place of each of the %d persons, without NA (got %d values)", N, length(places)))
  }
  if (named) {
    if (is.null(labels)) {
      arg_error("places", sprintf("are names of places, but the rows of '%s' have none to match them: give row numbers (1 to %d) or name the rows",
                                  table_arg, L))
    }
    place <- match(places, labels)
    if (anyNA(place)) {
      arg_error("places", sprintf("names places that are not rows of '%s': %s", table_arg,
                                  paste(utils::head(unique(places[is.na(place)]), 5), collapse = ", ")))
    }
  } else {
    if (!is_whole(places) || any(places < 1) || any(places > L)) {
      arg_error("places", sprintf("must be row numbers of '%s' (1 to %d) or row names", table_arg, L))
    }
    place <- as.integer(places)
  }
  empty <- setdiff(seq_len(L), place)
  if (length(empty)) {
    arg_error(table_arg, sprintf("has places without persons: row(s) %s; give only the places of the persons",
                                 paste(utils::head(if (is.null(labels)) empty else labels[empty], 10), collapse = ", ")))
  }
  if (is.null(place_coords)) {
    if (nrow(tab) != ncol(tab)) arg_error(table_arg, sprintf("must be square (places x places), not %d x %d", nrow(tab), ncol(tab)))
    tab <- check_distance_values(tab, table_arg)
    if (max(abs(tab - t(tab))) > 1e-8 * max(1, max(tab))) arg_error(table_arg, "must be symmetric")
    if (any(diag(tab) != 0)) arg_error(table_arg, "must have a zero diagonal")
    if (L > 1 && any(tab[lower.tri(tab)] == 0)) {
      at <- which(tab == 0 & lower.tri(tab), arr.ind = TRUE)[1, ]
      arg_error(table_arg, sprintf("puts places %d and %d at distance 0: a place is one row", at[2], at[1]))
    }
    return(list(place = place, coords = NULL, distances = unname((tab + t(tab)) / 2), labels = labels))
  }
  if (anyNA(tab) || any(!is.finite(tab))) arg_error(table_arg, "must not contain NA, NaN or infinite values")
  tab <- unname(tab)
  storage.mode(tab) <- "double"
  dup <- duplicated(places_of_coords(tab)$place)
  if (any(dup)) {
    arg_error(table_arg, sprintf("gives two places the same coordinates (row %d and an earlier one): a place is one row", which(dup)[1]))
  }
  list(place = place, coords = tab, distances = NULL, labels = labels)
}

# The places' distances, from their coordinates where not given.
place_distances_of <- function(sp) {
  if (!is.null(sp$distances)) sp$distances else as.matrix(stats::dist(sp$coords))
}

# The persons' distances for the dense path.
person_distances_of <- function(sp) {
  if (!is.null(sp$D)) return(sp$D)
  if (!is.null(sp$person_coords)) return(as.matrix(stats::dist(sp$person_coords)))
  place_distances_of(sp)[sp$place, sp$place, drop = FALSE]
}

# The median distance between two persons, the default prior median of the
# length scales: over the place pairs, weighted by the persons they pair
# (persons of one place are at distance 0), as stats::median() over all
# person pairs would give it. With more than `max_places` places it is taken
# over that many places evenly spread over their numbering.
median_person_distance <- function(sp, max_places = 2000L) {
  if (!is.null(sp$D)) return(stats::median(sp$D[lower.tri(sp$D)]))
  n <- tabulate(sp$place, max(sp$place))
  use <- if (length(n) > max_places) unique(round(seq(1, length(n), length.out = max_places))) else seq_along(n)
  D <- if (!is.null(sp$distances)) sp$distances[use, use, drop = FALSE] else as.matrix(stats::dist(sp$coords[use, , drop = FALSE]))
  n <- n[use]
  low <- lower.tri(D)
  values <- c(0, D[low])
  weights <- c(sum(n * (n - 1) / 2), (n %o% n)[low])
  o <- order(values)
  values <- values[o]
  cum <- cumsum(weights[o])
  total <- cum[length(cum)]
  at <- function(k) values[which(cum >= k)[1]]
  if (total %% 2 == 1) at((total + 1) / 2) else mean(c(at(total / 2), at(total / 2 + 1)))
}
