# The sweep's table of calls: a small valid call of each registered routine
# (for every model type where the routine takes one) and the malformed calls
# derived from it, one changed argument (or one deliberate combination) each.
#
# A case is a list with the fields id, routine, type, arg, variant and args
# (the complete, unnamed-in-order argument list of the .Call).

fit_kinds <- c(
  y = "numvec", X = "matrix", kernel = "matrix", N = "int", J = "int", K = "int", G = "int",
  n_iter = "int", thin = "int", burnin = "int", standardize = "bool", A_pattern = "matrix",
  T_init = "matrix", V_sd = "vector", adap_Sigma_init = "matrix", adap_scale_init = "double",
  adap_step = "double", adap_decay = "double", adap_target = "double", c_init = "vector",
  c_mean = "vector", c_sd = "vector", A_init = "matrix", a_mean = "matrix", a_sd = "matrix",
  corr_init = "matrix", eta = "double", B_init = "matrix", B_mean = "matrix",
  B_prec_root = "matrix", T_free_init = "vector", T_median = "vector", T_sdlog = "vector",
  phi_init = "vector", phi_median = "vector", phi_sdlog = "vector", type = "string")

predict_kinds <- c(
  theta_draws = "matrix", chol_draws = "matrix", corr_draws = "matrix", T_draws = "matrix",
  phi_draws = "matrix", B_draws = "matrix", y = "numvec", X = "matrix", X_new = "matrix",
  kernel = "matrix", kernel_new = "matrix", kernel_cross = "matrix", N = "int", J = "int",
  K = "int", G = "int", N_new = "int", n_draws = "int", burnin = "int", thin = "int",
  A_pattern = "matrix", T = "matrix", V_sd = "vector", type = "string", joint = "bool")

dic_kinds <- c(y = "vector", c_draws = "matrix", A_draws = "matrix", theta_draws = "matrix",
               N = "int", J = "int", K = "int", A_pattern = "matrix")

# Ordered categories: the items' numbers of categories and the cut-points'
# draws, NULL for 0/1 items (the base calls; R passes them only for fits
# with ordered categories).
category_kinds <- c(categories = "optional", tau_draws = "optional")

loglik_kinds <- c(dic_kinds, by_person = "bool", category_kinds)

score_kinds <- c(
  y_new = "numvec", N_new = "int", c_draws = "matrix", A_draws = "matrix",
  predict_kinds[c("theta_draws", "chol_draws", "corr_draws", "T_draws", "phi_draws", "B_draws",
                  "y", "X", "X_new", "kernel", "kernel_new", "kernel_cross", "N", "J", "K", "G",
                  "A_pattern", "T", "V_sd", "type")],
  warmup = "int", sweeps = "int", latent_draw = "string", places = "list", category_kinds)

# The routines that take named lists: the kinds of each list's elements.
# fit_cpp's model list holds tesmo_cpp's arguments (and the places of a fit
# through places); its options are the run options of native_options().
place_kinds <- c(places = "numvec", place_distances = "matrix", place_coords = "matrix",
                 neighbors = "int", neighbor_order = "string")
fit_list_kinds <- list(
  model = c(fit_kinds, place_kinds),
  options = c(keep_z = "bool", keep_theta = "bool", sampler = "string", latent_draw = "string",
              progress = "function", item_names = "strings", person_names = "strings",
              covariate_names = "strings", factor_names = "strings", keep_state = "bool",
              sign_anchors = "matrix"))
places_predict_kinds <- list(
  model = c(type = "string", K = "int", G = "int", X = "matrix", V_sd = "vector",
            mixing = "matrix", place_kinds),
  draws = c(theta = "matrix", corr_chol = "matrix", mgp_sd = "matrix", mgp_phi = "matrix",
            betas = "matrix"),
  new_persons = c(X = "matrix", places = "numvec", cross_distances = "matrix",
                  distances = "matrix", coords = "matrix"),
  joint = "bool", thin = "int")

model_types <- c("eifa", "cifa", "cifa_pred", "tesmo", "tesmo_pred")

routines <- list(
  fit = list(name = "_tesmo_tesmo_cpp", kinds = fit_kinds),
  predict = list(name = "_tesmo_predict_cpp", kinds = predict_kinds),
  dic = list(name = "_tesmo_dic_cpp", kinds = dic_kinds),
  loglik = list(name = "_tesmo_loglik_cpp", kinds = loglik_kinds),
  score = list(name = "_tesmo_score_cpp", kinds = score_kinds),
  fit_list = list(name = "_tesmo_fit_cpp", kinds = fit_list_kinds),
  places_predict = list(name = "_tesmo_predict_places_cpp", kinds = places_predict_kinds))

# The cases give each routine its arguments in the order of its kinds: a
# routine that gains or loses an argument would make every call of its cases
# fail on the number of arguments, a sweep that checks nothing. Stops naming
# each routine whose registered number of arguments differs from its kinds'.
check_arities <- function(which = names(routines)) {
  registered <- vapply(getDLLRegisteredRoutines("tesmo")$.Call, function(r) r$numParameters, numeric(1))
  names(registered) <- vapply(getDLLRegisteredRoutines("tesmo")$.Call, function(r) r$name, "")
  off <- character()
  for (r in intersect(which, names(routines))) {
    name <- routines[[r]]$name
    n <- registered[name]
    if (is.na(n) || n != length(routines[[r]]$kinds)) {
      off <- c(off, sprintf("%s takes %s arguments, its cases %d", name,
                            if (is.na(n)) "no registered" else n, length(routines[[r]]$kinds)))
    }
  }
  if (length(off)) {
    stop("the sweep's cases no longer match the routines (update their kinds and base calls in cases.R): ",
         paste(off, collapse = "; "), call. = FALSE)
  }
  invisible(TRUE)
}

# Euclidean distances between the rows of a and the rows of b.
distances <- function(a, b) {
  sqrt(pmax(outer(rowSums(a^2), rowSums(b^2), "+") - 2 * a %*% t(b), 0))
}

# Fixed small design shared by the base calls: N = 6 persons, J = 4 items,
# K = 2 factors, 3 new persons, S = 4 stored draws.
design <- local({
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(20260101)
  N <- 6L; J <- 4L; K <- 2L; N_new <- 3L; S <- 4L
  pts <- matrix(runif(2 * N), N, 2)
  pts_new <- matrix(runif(2 * N_new), N_new, 2)
  y <- c(1, 0, 1, 1, 0, 0, 1, 1, 0, 1, NA, 0, 0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1)
  list(N = N, J = J, K = K, N_new = N_new, S = S, y = y,
       kernel = distances(pts, pts), kernel_new = distances(pts_new, pts_new),
       kernel_cross = distances(pts_new, pts),
       x = rnorm(N), x_new = rnorm(N_new),
       theta_draws = matrix(rnorm(N * K * S), N * K, S),
       c_draws = matrix(rnorm(3 * J), 3, J), A_draws = matrix(rnorm(3 * J * K), 3, J * K),
       dic_theta = matrix(rnorm(3 * N * K), 3, N * K))
})

is_semiparametric <- function(type) type %in% c("tesmo", "tesmo_pred")
has_regression <- function(type) type %in% c("cifa_pred", "tesmo_pred")

# The mixing pattern: two components with three free entries for the
# semi-parametric types, one all-free column otherwise.
mixing_pattern <- function(type) {
  if (is_semiparametric(type)) matrix(c(1, 0, 1, 1), 2, 2) else matrix(1, design$K, 1)
}

base_fit <- function(type) {
  d <- design
  T_init <- mixing_pattern(type)
  G <- ncol(T_init); m <- sum(T_init != 0)
  P <- if (has_regression(type)) 1L else 0L
  n_cov <- if (is_semiparametric(type)) m + G + 1 else 1
  pattern <- matrix(1, d$J, d$K); pattern[1, 2] <- 0
  tesmo:::native_args(list(
    y = matrix(d$y, d$N, d$J), type = type, dims = list(N = d$N, J = d$J, K = d$K, G = G, P = P),
    pattern = pattern, X = matrix(rep(d$x, P), d$N, P), D = d$kernel, mixing = T_init,
    priors = list(c_sd = rep(5, d$J), a_mean = matrix(0, d$J, d$K), a_sd = matrix(2, d$J, d$K),
                  eta = 1, B_sd = matrix(1, P, d$K), T_median = rep(1, m), T_sdlog = rep(1, m),
                  phi_median = rep(1, G), phi_sdlog = rep(1, G)),
    control = list(adap_Sigma_init = diag(0.05, n_cov), adap_scale_init = 1, adap_step = 0.7,
                   adap_decay = 0.6, adap_target = 0.234),
    inits = list(c = rep(0, d$J), A = pattern * 0.5, corr = diag(d$K), B = matrix(0, P, d$K),
                 T_free = rep(1, m), phi = rep(1, G)),
    n_iter = 4L, thin = 1L, burnin = 2L, standardize = TRUE))
}

base_predict <- function(type) {
  d <- design
  T <- mixing_pattern(type)
  G <- ncol(T); m <- sum(T != 0)
  P <- if (has_regression(type)) 1L else 0L
  K <- d$K; S <- d$S
  list(theta_draws = d$theta_draws,
       chol_draws = matrix(c(1, 0.3, sqrt(1 - 0.09)), K * (K + 1) / 2, S),
       corr_draws = matrix(0.3, K * (K - 1) / 2, S), T_draws = matrix(1, m, S),
       phi_draws = matrix(1, G, S), B_draws = matrix(0.2, P * K, S), y = d$y,
       X = matrix(rep(d$x, P), d$N, P),
       X_new = matrix(rep(d$x_new, P), d$N_new, P),
       kernel = d$kernel, kernel_new = d$kernel_new, kernel_cross = d$kernel_cross,
       N = d$N, J = d$J, K = K, G = G, N_new = d$N_new, n_draws = S, burnin = 1L, thin = 1L,
       A_pattern = matrix(1, d$J, K), T = T, V_sd = rep(1, K), type = type, joint = TRUE)
}

base_dic <- function() {
  d <- design
  list(y = d$y, c_draws = d$c_draws, A_draws = d$A_draws, theta_draws = d$dic_theta,
       N = d$N, J = d$J, K = d$K, A_pattern = matrix(1, d$J, d$K))
}

base_loglik <- function() c(base_dic(), list(by_person = TRUE, categories = NULL, tau_draws = NULL))

# Scoring: answers of the 3 new persons and the item parameters' draws with
# one column per draw, beside the prediction's arguments; places NULL (the
# persons' own prior; the places' lists are swept through
# predict_places_cpp, whose predictor scoring shares).
base_score <- function(type) {
  p <- base_predict(type)
  d <- design
  c(list(y_new = c(1, 0, NA, 1, 1, 0, 0, 1, NA, 1, 0, 1), N_new = d$N_new,
         c_draws = matrix(0.2, d$J, d$S), A_draws = matrix(0.8, d$J * d$K, d$S)),
    p[c("theta_draws", "chol_draws", "corr_draws", "T_draws", "phi_draws", "B_draws", "y", "X",
        "X_new", "kernel", "kernel_new", "kernel_cross", "N", "J", "K", "G", "A_pattern", "T",
        "V_sd", "type")],
    list(warmup = 2L, sweeps = 1L, latent_draw = "ziggurat", places = NULL, categories = NULL,
         tau_draws = NULL))
}

# The 6 persons at 3 places (exact components, or nearest-neighbour ones with
# 2 neighbours), as the fitting and prediction routines take them.
place_list <- function(path) {
  xy <- matrix(c(0.1, 0.7, 0.4, 0.2, 0.9, 0.5), 3, 2)
  if (path == "exact") return(list(places = c(1, 2, 3, 1, 2, 3), place_distances = distances(xy, xy)))
  list(places = c(1, 2, 3, 1, 2, 3), place_coords = xy, neighbors = 2L, neighbor_order = "maxmin")
}

# fit_cpp: the model list (dense, or through places for the spatial types) and
# the run options.
base_fit_list <- function(type, path = "dense") {
  model <- base_fit(type)
  sampler <- "plain"
  if (path != "dense") {
    model$kernel <- matrix(0, 0, 0)
    model <- c(model, place_list(path))
    sampler <- if (path == "exact") "collapsed" else "componentwise"
  }
  list(model = model,
       options = list(keep_z = FALSE, keep_theta = TRUE, sampler = sampler, latent_draw = "ziggurat",
                      progress = NULL, item_names = paste0("item", 1:4), person_names = NULL,
                      covariate_names = NULL, factor_names = c("f1", "f2"), keep_state = TRUE,
                      sign_anchors = matrix(1, design$J, design$K)))
}

# predict_places_cpp: a fit through places, 4 stored draws, and 3 new persons
# (one at a fitted place, two at two new places).
base_places_predict <- function(type, path) {
  p <- base_predict(type)
  d <- design
  xy_new <- matrix(c(0.3, 0.8, 0.6, 0.1), 2, 2)
  places <- place_list(path)
  fitted_xy <- matrix(c(0.1, 0.7, 0.4, 0.2, 0.9, 0.5), 3, 2)
  list(model = c(list(type = type, K = d$K, G = p$G, X = p$X, V_sd = p$V_sd, mixing = p$T), places),
       draws = list(theta = t(p$theta_draws), corr_chol = t(p$chol_draws), mgp_sd = t(p$T_draws),
                    mgp_phi = t(p$phi_draws), betas = t(p$B_draws)),
       new_persons = c(list(X = p$X_new, places = c(2, 4, 5)),
                       if (path == "exact") {
                         list(cross_distances = distances(xy_new, fitted_xy), distances = distances(xy_new, xy_new))
                       } else {
                         list(coords = xy_new)
                       }),
       joint = TRUE, thin = 1L)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Replaces the middle element of a numeric container by v, keeping its shape.
poke <- function(x, v) {
  if (length(x) == 0) return(NULL)
  x[ceiling(length(x) / 2)] <- v
  x
}

# The malformed values of one argument, by its kind; NULL entries are
# variants that do not apply to this value and are dropped.
variants <- function(x, kind) {
  out <- list("kind:character" = "a", "kind:list" = list(1), "kind:NULL" = NULL,
              "kind:function" = function(v) v)
  if (kind %in% c("numvec", "vector", "matrix")) {
    out <- c(out, list(
      "value:NA" = poke(x, NA), "value:NaN" = poke(x, NaN), "value:Inf" = poke(x, Inf),
      "value:-Inf" = poke(x, -Inf), "value:1e300" = poke(x, 1e300),
      "value:-1e300" = poke(x, -1e300),
      "value:zeros" = if (length(x)) x * 0, "value:negative" = if (length(x)) -abs(x) - 1,
      "value:integer" = if (length(x) && all(x == round(x), na.rm = TRUE)) {
        y <- x; storage.mode(y) <- "integer"; y
      },
      "value:logical" = if (length(x) && all(x %in% c(0, 1, NA))) {
        y <- x; storage.mode(y) <- "logical"; y
      }))
  }
  if (kind %in% c("numvec", "vector")) {
    out <- c(out, list(
      "shape:empty" = numeric(0), "shape:short" = if (length(x)) x[-length(x)],
      "shape:long" = c(x, 1), "shape:matrix" = matrix(x, 1),
      "kind:complex" = if (length(x)) complex(real = x, imaginary = 1),
      "kind:character_vector" = as.character(x)))
  }
  if (kind == "matrix") {
    nr <- nrow(x); nc <- ncol(x)
    out <- c(out, list(
      "shape:no_dim" = as.vector(x),
      "shape:0x0" = matrix(0, 0, 0),
      "shape:extra_row" = suppressWarnings(rbind(x, 1)),
      "shape:extra_col" = suppressWarnings(cbind(x, 1)),
      "shape:drop_row" = if (nr > 0) x[-nr, , drop = FALSE],
      "shape:drop_col" = if (nc > 0) x[, -nc, drop = FALSE],
      "shape:transposed" = if (nr != nc) t(x),
      "shape:3d_array" = array(x, c(nr, nc, 1)),
      "kind:character_matrix" = matrix("a", nr, nc),
      "kind:list_matrix" = if (length(x)) matrix(as.list(x), nr, nc),
      "value:nonpd" = if (nr == nc && nr > 0) {
        m <- diag(nr); m[1, 1] <- -1; m
      },
      "value:singular" = if (nr == nc && nr > 1) matrix(1, nr, nc)))
  }
  if (kind == "int") {
    out <- c(out, list(
      "value:0" = 0L, "value:-1" = -1L, "value:NA" = NA_integer_,
      "value:INT_MAX" = .Machine$integer.max, "value:1e10" = 1e10, "value:2.5" = 2.5,
      "value:NaN" = NaN, "value:plus1" = x + 1L, "value:minus1" = x - 1L,
      "shape:length2" = c(x, x), "shape:empty" = integer(0)))
  }
  if (kind == "double") {
    out <- c(out, list(
      "value:NA" = NA_real_, "value:NaN" = NaN, "value:Inf" = Inf, "value:-Inf" = -Inf,
      "value:0" = 0, "value:-1" = -1, "value:1e300" = 1e300, "value:1e-300" = 1e-300,
      "shape:length2" = c(x, x), "shape:empty" = numeric(0)))
  }
  if (kind == "bool") {
    out <- c(out, list(
      "value:NA" = NA, "value:2" = 2, "value:character" = "TRUE",
      "shape:length2" = c(x, x), "shape:empty" = logical(0)))
  }
  if (kind == "strings") {
    out <- c(out, list(
      "value:NA" = poke(x, NA_character_), "value:empty_string" = poke(x, ""),
      "value:duplicated" = if (length(x) > 1) rep(x[1], length(x)),
      "shape:short" = if (length(x)) x[-length(x)], "shape:long" = c(x, "extra"),
      "kind:number" = seq_along(x), "kind:factor" = factor(x)))
  }
  if (kind == "function") {
    out <- c(out, list(
      "value:failing" = function(...) stop("failing progress"),
      "value:no_argument" = function() NULL))
  }
  if (kind == "string") {
    out <- c(out, list(
      "value:bogus" = "bogus", "value:empty_string" = "", "value:NA" = NA_character_,
      "value:upper_case" = toupper(x), "value:number" = 1,
      "shape:length2" = c(x, x), "shape:empty" = character(0)))
  }
  # Keep the explicit NULL of "kind:NULL"; drop variants that did not apply.
  keep <- names(out) == "kind:NULL" | !vapply(out, is.null, logical(1))
  global_functions(out[keep])
}

# Functions and formulas made here would carry this frame, and with it every
# case, to the child process: they are given the global environment.
global_functions <- function(values) {
  lapply(values, function(v) {
    if (is.function(v) || inherits(v, "formula")) environment(v) <- globalenv()
    v
  })
}

make_case <- function(routine, type, arg, variant, args) {
  list(id = paste(routine, type, arg, variant, sep = "/"), routine = routines[[routine]]$name,
       type = type, arg = arg, variant = variant, args = unname(args))
}

# A maker of cases that change several arguments of one base call at once:
# with_args(variant, name = value, ...).
combined_case <- function(routine, type, base) {
  function(variant, ...) {
    args <- base
    changes <- list(...)
    for (n in names(changes)) args[n] <- list(changes[[n]])
    make_case(routine, type, "combined", variant, args)
  }
}

# Every argument of one base call in turn replaced by each of its variants.
# An argument that is a named list (its kind a vector of element kinds) is
# replaced whole by the variants of any argument, and each of its elements in
# turn by the variants of its kind, removed, or repeated under the same name.
# `elements` may restrict, by argument, the elements changed one at a time.
argument_cases <- function(routine, type, base, elements = list()) {
  kinds <- routines[[routine]]$kinds
  stopifnot(identical(names(base), names(kinds)))
  cases <- list(make_case(routine, type, "-", "base", base))
  add <- function(arg, variant, args) cases[[length(cases) + 1]] <<- make_case(routine, type, arg, variant, args)
  for (arg in names(kinds)) {
    kind <- kinds[[arg]]
    vs <- variants(base[[arg]], if (length(kind) > 1L) "list" else kind)
    for (v in names(vs)) {
      args <- base
      args[arg] <- list(vs[[v]])
      add(arg, v, args)
    }
    if (length(kind) == 1L) next
    for (element in intersect(elements[[arg]] %||% names(kind), names(base[[arg]]))) {
      at <- paste0(arg, "$", element)
      vs <- variants(base[[arg]][[element]], kind[[element]])
      for (v in names(vs)) {
        args <- base
        args[[arg]][element] <- list(vs[[v]])
        add(at, v, args)
      }
      args <- base
      args[[arg]][[element]] <- NULL
      add(at, "shape:missing", args)
      args <- base
      args[[arg]] <- c(args[[arg]], args[[arg]][element])
      add(at, "names:duplicated", args)
    }
  }
  cases
}

# Responses outside 0/1/NA (and the documented in-between values).
response_values <- list("y:2" = 2, "y:-1" = -1, "y:0.7" = 0.7, "y:1.9" = 1.9, "y:-0.5" = -0.5,
                        "y:1e10" = 1e10, "y:-1e10" = -1e10, "y:Inf" = Inf, "y:-Inf" = -Inf,
                        "y:NaN" = NaN, "y:1e300" = 1e300, "y:all_NA" = "all_NA")

response_cases <- function(routine, type, base) {
  lapply(names(response_values), function(v) {
    args <- base
    value <- response_values[[v]]
    if (identical(value, "all_NA")) args$y[] <- NA else args$y[5] <- value
    make_case(routine, type, "y", v, args)
  })
}

# Combinations that a one-argument change cannot reach: dimensions whose
# element counts overflow 32 bits (with the data kept consistent where
# the routine checks it), zero dimensions with matching empty data, and
# starting values or priors that drive the chain to an extreme linear
# predictor.
special_fit_cases <- function(type) {
  b <- base_fit(type)
  with_args <- combined_case("fit", type, b)
  list(
    with_args("huge:N*J", N = 65536L, J = 65536L),
    with_args("huge:N,J=0", N = .Machine$integer.max, J = 0L, y = numeric(0),
              A_pattern = matrix(1, 0, 2), A_init = matrix(0, 0, 2), a_mean = matrix(0, 0, 2),
              a_sd = matrix(1, 0, 2), c_init = numeric(0), c_mean = numeric(0),
              c_sd = numeric(0)),
    with_args("huge:N*K,J=0", N = 65536L, J = 0L, K = 65536L, y = numeric(0)),
    with_args("wrap:N*K,J=0", N = 1431655766L, J = 0L, K = 3L, y = numeric(0),
              A_pattern = matrix(1, 0, 3), A_init = matrix(0, 0, 3), a_mean = matrix(0, 0, 3),
              a_sd = matrix(1, 0, 3), c_init = numeric(0), c_mean = numeric(0),
              c_sd = numeric(0), V_sd = rep(1, 3), corr_init = diag(3),
              T_init = rbind(b$T_init, 1), T_free_init = rep(1, sum(rbind(b$T_init, 1) != 0))),
    with_args("huge:N=46341,J=0", N = 46341L, J = 0L, y = numeric(0),
              A_pattern = matrix(1, 0, 2), A_init = matrix(0, 0, 2), a_mean = matrix(0, 0, 2),
              a_sd = matrix(1, 0, 2), c_init = numeric(0), c_mean = numeric(0),
              c_sd = numeric(0)),
    with_args("huge:J,N=0", N = 0L, J = 100000L, y = numeric(0)),
    with_args("huge:K", K = 65536L),
    with_args("huge:G", G = .Machine$integer.max),
    with_args("huge:n_iter", n_iter = .Machine$integer.max),
    with_args("huge:n_iter,thin", n_iter = .Machine$integer.max, thin = .Machine$integer.max),
    with_args("huge:burnin", burnin = .Machine$integer.max, n_iter = 0L),
    with_args("zero:N", N = 0L, y = numeric(0), X = b$X[0, , drop = FALSE],
              kernel = matrix(0, 0, 0)),
    with_args("zero:J", J = 0L, y = numeric(0), A_pattern = matrix(1, 0, 2),
              A_init = matrix(0, 0, 2), a_mean = matrix(0, 0, 2), a_sd = matrix(1, 0, 2),
              c_init = numeric(0), c_mean = numeric(0), c_sd = numeric(0)),
    with_args("zero:n_iter", n_iter = 0L),
    with_args("one:K", K = 1L, A_pattern = b$A_pattern[, 1, drop = FALSE],
              A_init = b$A_init[, 1, drop = FALSE], a_mean = b$a_mean[, 1, drop = FALSE],
              a_sd = b$a_sd[, 1, drop = FALSE], corr_init = diag(1), V_sd = 1,
              B_init = b$B_init[, 1, drop = FALSE], B_mean = b$B_mean[, 1, drop = FALSE],
              B_prec_root = b$B_prec_root[, 1, drop = FALSE],
              T_init = b$T_init[1, , drop = FALSE], T_free_init = rep(1, sum(b$T_init[1, ] != 0)),
              T_median = rep(1, sum(b$T_init[1, ] != 0)), T_sdlog = rep(1, sum(b$T_init[1, ] != 0))),
    with_args("diverge:pattern_1e200", A_pattern = b$A_pattern * 1e200,
              A_init = b$A_init * 1e-200),
    with_args("diverge:a_mean_1e200", a_mean = b$a_mean + 1e200, a_sd = b$a_sd * 0 + 1e-3),
    with_args("diverge:flat_priors", c_sd = b$c_sd * Inf, a_sd = b$a_sd * Inf,
              V_sd = b$V_sd * 1e150, n_iter = 50L),
    with_args("diverge:V_sd_1e150", V_sd = b$V_sd * 1e150, A_init = b$A_init * 0),
    with_args("diverge:c_init_1e300", c_init = b$c_init + 1e300),
    with_args("diverge:A_init_1e150", A_init = b$A_init * 1e150),
    with_args("extreme:thin>n_iter", thin = 100L),
    with_args("nonpd:corr_init", corr_init = matrix(c(1, 2, 2, 1), 2, 2)),
    with_args("nonpd:kernel_negative", kernel = -b$kernel * 10),
    with_args("nonsym:corr_init", corr_init = matrix(c(1, 0.5, 0, 1), 2, 2)),
    with_args("nan:T_init", T_init = b$T_init * NaN)
  )
}

special_predict_cases <- function(type) {
  b <- base_predict(type)
  with_args <- combined_case("predict", type, b)
  list(
    with_args("huge:N_new", N_new = .Machine$integer.max),
    # 1431655766 * 3 wraps to 2 in 32-bit arithmetic.
    with_args("wrap:N_new*K", N_new = 1431655766L, K = 3L, V_sd = rep(1, 3),
              A_pattern = matrix(1, design$J, 3), T = rbind(b$T, 1),
              T_draws = matrix(1, sum(rbind(b$T, 1) != 0), design$S)),
    with_args("huge:N_new*K", N_new = 65536L, K = 65536L),
    with_args("huge:N", N = .Machine$integer.max),
    with_args("huge:N*K", N = 65536L, K = 65536L),
    with_args("huge:J", J = 50000L),
    with_args("huge:J_overflow", J = 65536L),
    with_args("huge:K", K = 65536L),
    with_args("huge:G", G = .Machine$integer.max),
    with_args("huge:n_draws", n_draws = .Machine$integer.max),
    with_args("huge:n_draws,thin", n_draws = .Machine$integer.max, thin = .Machine$integer.max),
    with_args("huge:n_draws,burnin,thin", n_draws = .Machine$integer.max, burnin = 1L,
              thin = .Machine$integer.max),
    with_args("zero:N_new", N_new = 0L, X_new = b$X_new[0, , drop = FALSE],
              kernel_new = matrix(0, 0, 0), kernel_cross = b$kernel_cross[0, , drop = FALSE]),
    with_args("zero:draws", burnin = 4L),
    with_args("extreme:burnin>n_draws", burnin = 5L),
    with_args("extreme:n_draws>columns", n_draws = 10L),
    with_args("nonpd:kernel_negative", kernel = -b$kernel * 10),
    with_args("tiny:phi", phi_draws = b$phi_draws * 1e-300),
    with_args("joint:FALSE", joint = FALSE)
  )
}

special_dic_cases <- function() {
  b <- base_dic()
  with_args <- combined_case("dic", "-", b)
  list(
    with_args("huge:N*J", N = 65536L, J = 65536L),
    with_args("huge:N", N = .Machine$integer.max),
    with_args("huge:J", J = .Machine$integer.max),
    with_args("huge:K", K = .Machine$integer.max),
    with_args("huge:N*K", N = 65536L, K = 65536L),
    with_args("big:N,J", N = 40000L, J = 40000L),
    with_args("big:K", K = 300000000L),
    with_args("zero:draws", c_draws = b$c_draws[0, , drop = FALSE]),
    with_args("extra:draws", A_draws = rbind(b$A_draws, 1)),
    with_args("few:draws", theta_draws = b$theta_draws[1:2, , drop = FALSE])
  )
}

spatial_types <- c("tesmo", "tesmo_pred")

# Scoring through places, and the spatial types through places with the
# fitted persons' places or distances at odds with the model.
special_list_cases <- function(type) {
  if (!type %in% spatial_types) return(list())
  s <- base_score(type)
  pp <- base_places_predict(type, "exact")
  cases <- list(
    combined_case("score", type, s)("places:exact", places = c(pp$model, list(new_persons = pp$new_persons))),
    combined_case("score", type, s)("places:no_new_persons", places = pp$model))
  for (path in c("exact", "nngp")) {
    pp <- base_places_predict(type, path)
    with_args <- combined_case("places_predict", type, pp)
    fitted_only <- list(X = pp$new_persons$X[1:2, , drop = FALSE], places = c(1, 3))
    cases <- c(cases, list(
      with_args(paste0(path, ":fitted_places_only"), new_persons = fitted_only),
      with_args(paste0(path, ":new_place_without_its_data"), new_persons = c(fitted_only["X"], list(places = c(1, 4)))),
      with_args(paste0(path, ":places_beyond_persons"), model = modifyList(pp$model, list(places = c(1, 2, 3, 1, 2, 9)))),
      with_args(paste0(path, ":thin_beyond_draws"), thin = 100L),
      with_args(paste0(path, ":no_draws"), draws = lapply(pp$draws, function(x) x[0, , drop = FALSE]))))
    fl <- base_fit_list(type, path)
    with_fit <- combined_case("fit_list", type, fl)
    cases <- c(cases, list(
      with_fit(paste0(path, ":places_and_kernel"), model = c(fl$model[names(fl$model) != "kernel"], list(kernel = design$kernel))),
      with_fit(paste0(path, ":resume_garbage"), options = c(fl$options, list(resume = list(1, 2)))),
      with_fit(paste0(path, ":resume_not_list"), options = c(fl$options, list(resume = 1)))))
  }
  cases
}

# All cases, or only those of the given routines and model types.
all_cases <- function(which = names(routines), types = model_types) {
  cases <- list()
  if ("fit" %in% which) {
    for (type in types) {
      base <- base_fit(type)
      cases <- c(cases, argument_cases("fit", type, base), response_cases("fit", type, base),
                 special_fit_cases(type))
    }
  }
  if ("predict" %in% which) {
    for (type in types) {
      base <- base_predict(type)
      cases <- c(cases, argument_cases("predict", type, base),
                 response_cases("predict", type, base), special_predict_cases(type))
    }
  }
  # The list-taking and scoring routines share their readers and checks
  # across the model types: they are swept for the type that has every part
  # (covariates and latent components), and fit_cpp's run options also for
  # one without them.
  for (type in intersect(types, c("cifa_pred", "tesmo_pred"))) {
    if ("loglik" %in% which && type == "cifa_pred") {
      base <- base_loglik()
      cases <- c(cases, argument_cases("loglik", "-", base), response_cases("loglik", "-", base))
    }
    if ("score" %in% which && type == "tesmo_pred") {
      base <- base_score(type)
      cases <- c(cases, argument_cases("score", type, base), response_cases("score", type, base))
    }
    if ("fit_list" %in% which) {
      # The model list's elements reach the checks of tesmo_cpp (swept above)
      # through one reader: a few of each kind are swept on the dense path,
      # the places' through places.
      for (path in c(if (type == "cifa_pred") "dense", if (type %in% spatial_types) c("exact", "nngp"))) {
        elements <- list(model = if (path != "dense") c("kernel", names(place_kinds)) else
          c("y", "N", "K", "type", "A_pattern", "V_sd", "kernel", "adap_scale_init", "standardize"))
        cases <- c(cases, lapply(argument_cases("fit_list", type, base_fit_list(type, path), elements), function(k) {
          k$id <- paste0(k$id, if (path != "dense") paste0("/", path))
          k
        }))
      }
    }
    if ("places_predict" %in% which && type %in% spatial_types) {
      for (path in c("exact", "nngp")) {
        cases <- c(cases, lapply(argument_cases("places_predict", type, base_places_predict(type, path)), function(k) {
          k$id <- paste0(k$id, "/", path)
          k
        }))
      }
    }
    if (any(c("score", "fit_list", "places_predict") %in% which)) {
      cases <- c(cases, Filter(function(k) any(startsWith(k$id, paste0(which, "/"))), special_list_cases(type)))
    }
  }
  if ("dic" %in% which) {
    base <- base_dic()
    cases <- c(cases, argument_cases("dic", "-", base), response_cases("dic", "-", base),
               special_dic_cases())
  }
  cases
}
