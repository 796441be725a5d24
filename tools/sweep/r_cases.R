# The sweep's calls of the R functions users call: tesmo(), predict() (new
# covariates, coordinates, places and answers), dic(), log_lik(), loo(),
# update() and tesmo_continue(), each argument in turn given a malformed
# value. A case is a list with the fields id, routine ("R:" and the
# function's name), type, arg, variant and args (the named argument list).
# An error must name the argument it refuses: the sweep notes whether its
# message does.

# Small data for the base calls: 30 persons of the example data, 12 items,
# 2 factors, the persons at 9 places (coordinates repeated per place).
r_design <- local({
  skills <- tesmo::skills
  rows <- 1:30
  xy <- round(as.matrix(skills$persons[rows, c("x", "y")]) * 3) / 3
  list(y = skills$responses[rows, ], pattern = skills$pattern, persons = skills$persons[rows, ],
       xy = xy, new_persons = skills$new_persons[1:2, ], answers = skills$responses[31:32, ])
})

# Base calls of tesmo(), one per kind of model: the exploratory default, a
# covariate formula, coordinates through places and nearest neighbours.
r_base_fits <- function() {
  d <- r_design
  common <- list(y = d$y, n_iter = 6, burnin = 4, chains = 1, seed = 1, progress = FALSE)
  list(
    eifa = c(common, list(type = "eifa", K = 2)),
    cifa_pred = c(common, list(type = "cifa_pred", pattern = d$pattern, covariates = global_functions(list(~ age))[[1]],
                               data = d$persons)),
    tesmo = c(common, list(type = "tesmo", pattern = d$pattern, coords = d$xy)),
    tesmo_nngp = c(common, list(type = "tesmo", pattern = d$pattern, coords = d$xy, neighbors = 3)))
}

# The kind of each argument of tesmo() that the sweep changes.
tesmo_arg_kinds <- c(
  y = "data", type = "choice", K = "count", pattern = "data", covariates = "covariates",
  data = "data", coords = "data", distances = "data", G = "count", mixing = "data",
  n_iter = "count", burnin = "count", thin = "count", chains = "count", seed = "number",
  standardize = "flag", keep_z = "flag", keep_theta = "flag", drop_constant = "flag",
  places = "places", place_coords = "data", place_distances = "data", neighbors = "count",
  neighbor_order = "choice", cores = "count", priors = "object", control = "object", inits = "object")

# The kind of each argument of predict() that the sweep changes.
r_predict_kinds <- c(newdata = "data", covariates = "data", coords = "data", distances = "data",
                     cross_distances = "data", places = "places", joint = "flag", thin = "count")

# Malformed values of one argument of an R function, by kind, derived from
# its valid value x (NULL where the argument is not given).
r_variants <- function(x, kind) {
  out <- list("kind:character" = "a", "kind:list" = list(1), "kind:function" = function(v) v,
              "kind:complex" = 1i, "value:NA" = NA, "shape:empty" = numeric(0))
  if (kind %in% c("count", "number")) {
    out <- c(out, list("value:NaN" = NaN, "value:Inf" = Inf, "value:-1" = -1, "value:0" = 0,
                       "value:2.5" = 2.5, "value:1e10" = 1e10, "shape:length2" = c(1, 2),
                       "kind:logical" = TRUE, "kind:factor" = factor("2"), "kind:string_number" = "3"))
  }
  if (kind == "flag") {
    out <- c(out, list("value:2" = 2, "kind:string" = "TRUE", "shape:length2" = c(TRUE, FALSE)))
  }
  if (kind == "choice") {
    out <- c(out, list("value:bogus" = "bogus", "value:NA_character" = NA_character_,
                       "shape:length2" = c("person", "eifa"), "kind:number" = 1,
                       "kind:factor" = factor("bogus")))
  }
  if (kind == "covariates") {
    out <- c(out, list("value:unknown_variable" = ~ nonexistent, "value:response_formula" = age ~ x,
                       "value:character_matrix" = matrix("a", 30, 1), "value:matrix_NA" = matrix(NA_real_, 30, 1),
                       "value:wrong_rows" = matrix(1, 7, 1)))
  }
  if (kind == "places") {
    out <- c(out, list("value:zero" = 0, "value:beyond" = 1000, "value:unknown_name" = "nowhere",
                       "kind:factor_unknown" = factor("nowhere"), "value:NaN" = NaN, "value:Inf" = Inf,
                       "shape:length2" = c(1, 2), "value:2.5" = 2.5))
  }
  if (kind == "data" && !is.null(x) && length(dim(x)) == 2L) {
    m <- as.matrix(x)
    dup <- m
    if (ncol(dup) > 1) colnames(dup) <- rep(if (is.null(colnames(m))) "v" else colnames(m)[1], ncol(dup))
    with_cell <- function(v) {
      z <- m
      if (length(z)) z[ceiling(nrow(z) / 2), 1] <- v
      z
    }
    df <- as.data.frame(m)
    factor_col <- df
    if (ncol(df)) factor_col[[1]] <- factor(df[[1]])
    char_col <- df
    if (ncol(df)) char_col[[1]] <- as.character(df[[1]])
    out <- c(out, list(
      "value:NA_cell" = with_cell(NA), "value:NaN_cell" = with_cell(NaN), "value:Inf_cell" = with_cell(Inf),
      "value:negative_cell" = with_cell(-1), "shape:no_rows" = m[0, , drop = FALSE],
      "shape:no_columns" = m[, 0, drop = FALSE], "shape:drop_row" = m[-1, , drop = FALSE],
      "shape:extra_row" = rbind(m, m[1, ]), "shape:drop_column" = m[, -1, drop = FALSE],
      "shape:transposed" = t(m), "shape:no_dim" = c(m), "names:duplicated" = dup,
      "kind:data_frame" = df, "kind:factor_column" = factor_col, "kind:character_column" = char_col,
      "kind:character_matrix" = matrix(as.character(m), nrow(m), ncol(m), dimnames = dimnames(m))))
  }
  global_functions(out)
}

r_case <- function(fun, type, arg, variant, args) {
  list(id = paste(paste0("R:", fun), type, arg, variant, sep = "/"), routine = paste0("R:", fun),
       type = type, arg = arg, variant = variant, args = args)
}

# Every argument of one base call in turn given each variant of its kind;
# arguments the base call does not give are given them too.
r_argument_cases <- function(fun, type, base, kinds) {
  cases <- list(r_case(fun, type, "-", "base", base))
  for (arg in names(kinds)) {
    vs <- r_variants(base[[arg]], kinds[[arg]])
    for (v in names(vs)) {
      args <- base
      args[arg] <- list(vs[[v]])
      cases[[length(cases) + 1]] <- r_case(fun, type, arg, v, args)
    }
  }
  cases
}

# The fits that predict(), dic(), loo(), update() and tesmo_continue() are
# given, made once (a few seconds).
r_fits <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      cache <<- lapply(r_base_fits(), function(args) suppressWarnings(do.call(tesmo::tesmo, args)))
    }
    cache
  }
})

# Malformed fits: the object argument of the methods.
broken_fits <- function(fit) {
  list("kind:character" = "a", "kind:list" = list(1), "kind:NULL" = NULL,
       "value:no_draws" = {
         f <- fit
         f$draws <- NULL
         f
       },
       "value:other_class" = structure(unclass(fit), class = "lm"))
}

r_method_cases <- function() {
  fits <- r_fits()
  d <- r_design
  cases <- list()
  add <- function(new) cases <<- c(cases, new)
  predict_kinds <- r_predict_kinds
  add(r_argument_cases("predict", "cifa_pred", list(object = fits$cifa_pred, newdata = d$new_persons),
                       predict_kinds))
  add(r_argument_cases("predict", "tesmo", list(object = fits$tesmo, coords = d$xy[c(1, 5), ]),
                       predict_kinds))
  add(r_argument_cases("predict", "tesmo_nngp", list(object = fits$tesmo_nngp, places = c(1, 2)),
                       predict_kinds))
  # Scoring from answers, with their covariates or places.
  score_kinds <- c(predict_kinds, sweeps = "count", warmup = "count", level = "number")
  add(r_argument_cases("predict", "cifa_pred/answers",
                       list(object = fits$cifa_pred, newdata = cbind(as.data.frame(d$answers), d$new_persons)),
                       score_kinds))
  add(r_argument_cases("predict", "tesmo/answers",
                       list(object = fits$tesmo, newdata = d$answers, coords = d$xy[c(1, 5), ]), score_kinds))
  add(r_argument_cases("predict", "eifa/answers", list(object = fits$eifa, newdata = d$answers),
                       c(newdata = "data", sweeps = "count", level = "number")))
  add(r_argument_cases("predict", "eifa/fitted", list(object = fits$eifa), c(level = "number")))
  for (fun in c("dic", "log_lik", "loo", "update", "tesmo_continue", "predict")) {
    first <- if (fun == "tesmo_continue") "fit" else if (fun == "loo") "x" else "object"
    for (v in names(broken_fits(fits$eifa))) {
      args <- list(broken_fits(fits$eifa)[[v]])
      names(args) <- first
      cases[[length(cases) + 1]] <- r_case(fun, "eifa", first, v, args)
    }
  }
  add(r_argument_cases("log_lik", "eifa", list(object = fits$eifa), c(draws = "count", unit = "choice")))
  add(r_argument_cases("loo", "eifa", list(x = fits$eifa), c(draws = "count", unit = "choice", cores = "count")))
  add(r_argument_cases("update", "cifa_pred", list(object = fits$cifa_pred),
                       tesmo_arg_kinds[c("n_iter", "thin", "chains", "pattern", "covariates", "data", "seed")]))
  add(r_argument_cases("tesmo_continue", "tesmo", list(fit = fits$tesmo, progress = FALSE),
                       c(n_iter = "count", until = "choice", max_iter = "count", max_time = "number",
                         cores = "count")))
  cases
}

# tesmo()'s arguments, given to a fit with a covariate formula and to one
# with coordinates and nearest neighbours (between them every argument is
# read).
r_tesmo_cases <- function() {
  cases <- list()
  for (type in c("cifa_pred", "tesmo_nngp")) {
    cases <- c(cases, r_argument_cases("tesmo", type, r_base_fits()[[type]], tesmo_arg_kinds))
  }
  cases
}

all_r_cases <- function() c(r_tesmo_cases(), r_method_cases())

# tesmo()'s arguments that the sweep does not change: a cluster of the
# parallel package and the progress display.
tesmo_args_not_swept <- c("cluster", "progress")

# The R functions' cases name their arguments: one that is renamed would go
# unnoticed into `...` or to a default, and one that is added would not be
# swept. Stops naming every swept argument that tesmo() or predict() no longer
# has, and tesmo()'s arguments that the sweep does not know.
check_r_arguments <- function() {
  formal <- function(f) names(formals(f))
  off <- c(sprintf("tesmo() has no argument '%s'", setdiff(names(tesmo_arg_kinds), formal(tesmo::tesmo))),
           sprintf("predict() of a fit has no argument '%s'",
                   setdiff(names(r_predict_kinds), formal(getS3method("predict", "tesmo")))),
           sprintf("tesmo()'s argument '%s' is not swept (add it to tesmo_arg_kinds)",
                   setdiff(formal(tesmo::tesmo), c(names(tesmo_arg_kinds), tesmo_args_not_swept))))
  if (length(off)) {
    stop("the sweep's cases of the R functions no longer match them: ", paste(off, collapse = "; "),
         call. = FALSE)
  }
  invisible(TRUE)
}

# Whether an error message names the argument `arg` (quoted, or as a word).
names_argument <- function(message, arg) {
  arg <- sub("^.*\\$", "", arg)
  grepl(paste0("'", arg, "'"), message, fixed = TRUE) ||
    grepl(paste0("(^|[^A-Za-z0-9_.])", gsub("([.])", "\\\\\\1", arg), "([^A-Za-z0-9_]|$)"), message)
}

# Messages of Rcpp, Armadillo or R's internals that a user should never see.
internal_message <- function(message) {
  grepl(paste("Index out of bounds|Not compatible with requested type|Expecting a single|not compatible",
              "|subscript out of bounds|Mat::|Cube::|arma::|error: |non-conformable|missing value where",
              "|argument is of length zero|invalid 'type'|argument of length 0|object of type 'closure'",
              "|\\$ operator is invalid", sep = ""), message)
}
