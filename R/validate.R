# Argument checks. Every user-facing argument is checked here, in R, before
# any native work, so that a mistake ends with a message that names the
# argument and says what was expected.

arg_error <- function(arg, ...) {
  stop(sprintf("'%s' %s", arg, paste0(...)), call. = FALSE)
}

is_whole <- function(x) is.numeric(x) && all(is.finite(x)) && all(x == round(x))

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    arg_error(arg, "must be TRUE or FALSE")
  }
  x
}

# A count the routines take as an R integer: whole, from `min` to
# .Machine$integer.max.
check_count <- function(x, arg, min = 0L) {
  if (length(x) != 1L || !is_whole(x) || x < min) {
    arg_error(arg, sprintf("must be a single whole number of at least %d", min))
  }
  if (x > .Machine$integer.max) {
    arg_error(arg, sprintf("must be at most %d (.Machine$integer.max), not %.0f", .Machine$integer.max, x))
  }
  as.integer(x)
}

# The draws that thinning by `thin` keeps of `n`. A thinning that keeps a
# single draw leaves nothing to summarise (no sd, no interval) and is
# refused; one draw without thinning is asked for on purpose. `of` names
# what `n` counts in the message ("n_iter", or the draws per chain).
kept_draws <- function(n, thin) (n + thin - 1L) %/% thin

check_thin <- function(thin, n, of) {
  thin <- check_count(thin, "thin", min = 1L)
  S <- kept_draws(n, thin)
  if (thin > 1L && S < 2L) {
    arg_error("thin", sprintf("must be smaller than %s to keep at least 2 draws: thin = %d with %s = %d keeps %d",
                              of, thin, of, n, S))
  }
  thin
}

# A fit of tesmo() as the methods read it: of class "tesmo", with its
# responses and dimensions, and (unless `draws` is FALSE: update() refits
# from the data alone) its chains' draws.
check_fit <- function(object, arg = "object", draws = TRUE) {
  made <- inherits(object, "tesmo") && is.list(object$dims) && is.matrix(object$data$y) &&
    is.character(object$type)
  if (!made) arg_error(arg, "must be a fit made by tesmo()")
  if (draws && (!is.list(object$draws) || !length(object$draws))) {
    arg_error(arg, "has no draws: it is not a fit made by tesmo()")
  }
  invisible(object)
}

# Columns (items, covariates) must be told apart by their names: a repeated
# name would silently take its first column. Refuses naming the repeats.
check_distinct_names <- function(names, arg, what) {
  names <- names[!is.na(names) & names != ""]
  repeated <- unique(names[duplicated(names)])
  if (length(repeated)) {
    arg_error(arg, sprintf("must name its columns, %s, by distinct names; repeated: %s", what,
                           paste0("'", utils::head(repeated, 10), "'", collapse = ", ")))
  }
}

# A single number in an interval; `open` tells which ends are excluded.
check_scalar <- function(x, arg, lower = -Inf, upper = Inf, open = c(TRUE, TRUE)) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x) &&
    (if (open[1]) x > lower else x >= lower) &&
    (if (open[2]) x < upper else x <= upper)
  if (!ok) {
    arg_error(arg, sprintf("must be a single number in %s%s, %s%s", if (open[1]) "(" else "[",
                           format(lower), format(upper), if (open[2]) ")" else "]"))
  }
  as.numeric(x)
}

# A scale-like prior setting: positive and finite, given once for all entries
# or once per entry; returned recycled to `len`.
check_positive <- function(x, arg, len, what = "entries") {
  if (!is.numeric(x) || anyNA(x) || any(!is.finite(x)) || any(x <= 0)) {
    arg_error(arg, "must contain positive finite numbers")
  }
  if (!length(x) %in% c(1L, len)) {
    arg_error(arg, sprintf("must have length 1 or %d (one per %s), not %d", len, what, length(x)))
  }
  rep_len(as.numeric(x), len)
}

# A finite number or a J x K style matrix; returned as a full matrix.
check_matrix_setting <- function(x, arg, nrow, ncol, positive = FALSE) {
  bad <- !is.numeric(x) || anyNA(x) || any(!is.finite(x)) || (positive && any(x <= 0))
  if (bad) {
    arg_error(arg, if (positive) "must contain positive finite numbers" else "must contain finite numbers")
  }
  if (length(x) == 1L) return(matrix(as.numeric(x), nrow, ncol))
  if (!is.matrix(x) || nrow(x) != nrow || ncol(x) != ncol) {
    arg_error(arg, sprintf("must be a single number or a %d x %d matrix", nrow, ncol))
  }
  matrix(as.numeric(x), nrow, ncol)
}

check_pd <- function(S, arg) {
  ok <- tryCatch({
    chol(S)
    TRUE
  }, error = function(e) FALSE)
  if (!ok) arg_error(arg, "must be positive definite")
  S
}

# Answers must be 0, 1 or missing; the first other value is named with its
# row and column. Returns the answers with NaN as NA.
check_binary <- function(y, arg) {
  odd <- which(!is.na(y) & y != 0 & y != 1)
  if (length(odd)) {
    at <- arrayInd(odd[1], dim(y))
    arg_error(arg, sprintf("must contain only 0, 1 or NA; found %s in row %s, column %s",
                           format(y[odd[1]]), name_of(at[1], rownames(y)), name_of(at[2], colnames(y))))
  }
  y[is.nan(y)] <- NA
  y
}

# Names that can label draws: NULL stays NULL, missing ones become numbers.
clean_names <- function(x) {
  if (is.null(x)) return(NULL)
  blank <- is.na(x) | x == ""
  x[blank] <- as.character(which(blank))
  make.unique(x)
}

# A row or column for a message: its name in quotes, or its number.
name_of <- function(i, names) {
  if (is.null(names)) as.character(i) else paste0("'", names[i], "'")
}

names_of <- function(i, names, max = 10) {
  shown <- vapply(utils::head(i, max), name_of, character(1), names = names)
  paste0(paste(shown, collapse = ", "), if (length(i) > max) sprintf(", ... (%d in all)", length(i)) else "")
}

# The persons to keep: those with at least one answer. Persons without any
# carry no information about the items; they are refused, or dropped with a
# message when asked.
empty_persons <- function(y, drop) {
  empty <- which(rowSums(!is.na(y)) == 0)
  if (length(empty) && !drop) {
    arg_error("y", "has persons without any observed response: row(s) ", names_of(empty, rownames(y)),
              "; remove them or use drop_constant = TRUE")
  }
  if (length(empty)) {
    message(sprintf("Dropping %d person(s) without any observed response: %s", length(empty),
                    names_of(empty, rownames(y))))
  }
  setdiff(seq_len(nrow(y)), empty)
}

# The items to keep. An item nobody answered is refused; an item everybody
# answered alike, or one whose loading-pattern row has no free loading, says
# nothing about the factors and leaves its parameters to the prior: warned
# about, or dropped with a message when asked.
uninformative_items <- function(y, pattern, drop) {
  observed <- colSums(!is.na(y))
  unanswered <- which(observed == 0)
  if (length(unanswered) && !drop) {
    arg_error("y", "has items without any observed response: column(s) ",
              names_of(unanswered, colnames(y)), "; remove them or use drop_constant = TRUE")
  }
  distinct <- apply(y, 2, function(v) length(unique(v[!is.na(v)])))
  constant <- which(distinct == 1L)
  no_loading <- if (is.null(pattern)) integer(0) else which(rowSums(pattern) == 0)
  report <- function(which_items, what) {
    if (!length(which_items)) return(invisible())
    text <- sprintf("%d item(s) %s: %s", length(which_items), what, names_of(which_items, colnames(y)))
    if (drop) {
      message("Dropping ", text)
    } else {
      warning(text, "; their parameters are left to the prior (drop them with drop_constant = TRUE)",
              call. = FALSE)
    }
  }
  if (drop) report(unanswered, "without any observed response")
  report(constant, "answered alike by every person who answered them")
  report(no_loading, "without any free loading in 'pattern'")
  dropped <- if (drop) c(unanswered, constant, no_loading) else integer(0)
  keep <- setdiff(seq_len(ncol(y)), dropped)
  if (!length(keep)) arg_error("y", "has no item left after dropping the uninformative ones")
  keep
}

# Rows (and, for a distance matrix, also columns) of the kept persons.
subset_persons <- function(x, persons, both = FALSE) {
  if (inherits(x, "dist")) x <- as.matrix(x)
  if (is.null(dim(x)) || (!is.matrix(x) && !is.data.frame(x))) {
    if (is.atomic(x) && length(x) >= max(persons)) return(x[persons])
    return(x)
  }
  if (nrow(x) < max(persons)) return(x)  # a size error is reported where x is checked
  if (both) x[persons, persons, drop = FALSE] else x[persons, , drop = FALSE]
}

# The exploratory default: item j loads on factors 1..j, which fixes the
# rotation of the factors.
lower_triangular_pattern <- function(J, K) {
  outer(seq_len(J), seq_len(K), ">=") + 0
}

check_pattern <- function(pattern, J, K, arg = "pattern", items = NULL) {
  if (is.data.frame(pattern)) pattern <- as.matrix(pattern)
  if (!is.matrix(pattern) || !(is.numeric(pattern) || is.logical(pattern))) {
    arg_error(arg, sprintf("must be a %d x K matrix of 0/1 entries (1 = free loading)", J))
  }
  pattern <- rows_by_item(pattern, items, arg)
  storage.mode(pattern) <- "double"
  if (nrow(pattern) != J) {
    arg_error(arg, sprintf("must have one row per item of 'y' (%d), not %d", J, nrow(pattern)))
  }
  if (!is.null(K) && ncol(pattern) != K) {
    arg_error(arg, sprintf("must have K = %d columns, not %d", K, ncol(pattern)))
  }
  if (ncol(pattern) == 0L) arg_error(arg, "must have a column per factor; it has none")
  if (anyNA(pattern) || any(!pattern %in% c(0, 1))) arg_error(arg, "must contain only 0 and 1")
  factors <- colnames(pattern)
  if (!is.null(factors) && (anyNA(factors) || any(factors == "") || anyDuplicated(factors))) {
    bad <- unique(factors[is.na(factors) | factors == "" | duplicated(factors)])
    arg_error(arg, "must name its columns, the factors, by distinct names (or not name them); ",
              "found ", paste0("'", bad, "'", collapse = ", "))
  }
  empty <- which(colSums(pattern) == 0)
  if (length(empty)) {
    arg_error(arg, "has factors without any free loading: column(s) ",
              paste(if (is.null(factors)) empty else factors[empty], collapse = ", "))
  }
  # The columns' names label the factors in every result (factor_names()).
  dimnames(pattern) <- list(NULL, factors)
  pattern
}

# Rows of a per-item matrix in the order of the items: by name where the
# items and every row have names, which must then be the same; by position
# otherwise (a row appended without a name, say).
rows_by_item <- function(x, items, arg) {
  rows <- rownames(x)
  if (is.null(items) || is.null(rows) || any(is.na(rows) | rows == "")) return(x)
  unknown <- setdiff(rows, items)
  missing <- setdiff(items, rows)
  repeated <- unique(rows[duplicated(rows)])
  if (length(unknown) || length(missing) || length(repeated)) {
    listed <- function(what, names) if (length(names)) paste(what, names_of(seq_along(names), names))
    arg_error(arg, "must name its rows by the items of 'y' (or not name them): ",
              paste(c(sprintf("%d rows for %d items", nrow(x), length(items)),
                      listed("rows for items that 'y' lacks:", unknown),
                      listed("no row for the items", missing),
                      listed("repeated rows", repeated)), collapse = "; "))
  }
  x[items, , drop = FALSE]
}

# The variables of a covariate formula must be columns of `data` (or objects
# where the formula was written), named by `arg` when they are not.
check_formula_variables <- function(formula, data, arg, formula_is = "the covariate formula") {
  missing <- Filter(function(v) !v %in% names(data) && !exists(v, envir = environment(formula)),
                    all.vars(formula))
  if (length(missing)) {
    arg_error(arg, "lacks the variable(s) of ", formula_is, ": ", paste0("'", missing, "'", collapse = ", "))
  }
}

# Person covariates: a numeric matrix, or a one-sided formula evaluated in a
# data frame (the intercept is dropped: the item intercepts carry the level).
prepare_covariates <- function(covariates, data, N) {
  if (inherits(covariates, "formula")) {
    if (length(covariates) != 2L) {
      arg_error("covariates", "must be a one-sided formula such as ~ age + group")
    }
    if (!is.data.frame(data)) {
      arg_error("data", "must be a data frame holding the variables of 'covariates'")
    }
    if (nrow(data) != N) {
      arg_error("data", sprintf("must have one row per person of 'y' (%d), not %d", N, nrow(data)))
    }
    check_formula_variables(covariates, data, "data", "the covariate formula ('covariates')")
    mf <- stats::model.frame(covariates, data, na.action = stats::na.pass)
    terms <- stats::terms(mf)
    X <- stats::model.matrix(terms, mf)
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    design <- list(terms = terms, xlevels = stats::.getXlevels(terms, mf),
                 contrasts = attr(X, "contrasts"))
  } else {
    if (!is.null(data)) arg_error("data", "is only used with a formula in 'covariates'")
    if (is.data.frame(covariates)) covariates <- as.matrix(covariates)
    if (is.numeric(covariates) && is.null(dim(covariates))) covariates <- cbind(covariates)
    if (!is.matrix(covariates) || !is.numeric(covariates)) {
      arg_error("covariates", "must be a numeric matrix (persons in rows) or a one-sided formula")
    }
    X <- covariates
    design <- NULL
  }
  if (nrow(X) != N) {
    arg_error("covariates", sprintf("must have one row per person of 'y' (%d), not %d", N, nrow(X)))
  }
  if (ncol(X) == 0L) arg_error("covariates", "must have at least one column besides an intercept")
  if (anyNA(X) || any(!is.finite(X))) arg_error("covariates", "must not contain NA, NaN or infinite values")
  if (is.null(colnames(X))) colnames(X) <- paste0("x", seq_len(ncol(X)))
  storage.mode(X) <- "double"
  list(X = X, design = design)
}

# `of` says whose persons the rows are (" of 'y'" for a fit).
check_coords <- function(coords, N, arg, of = "") {
  if (is.data.frame(coords)) coords <- as.matrix(coords)
  if (is.numeric(coords) && is.null(dim(coords))) coords <- cbind(coords)
  if (!is.matrix(coords) || !is.numeric(coords)) {
    arg_error(arg, "must be a numeric matrix or data frame of coordinates, one row per person")
  }
  if (nrow(coords) != N) {
    arg_error(arg, sprintf("must have one row per person%s (%d), not %d", of, N, nrow(coords)))
  }
  if (ncol(coords) == 0L) arg_error(arg, "must have at least one column")
  if (anyNA(coords) || any(!is.finite(coords))) arg_error(arg, "must not contain NA, NaN or infinite values")
  unname(coords)
}

check_distance_matrix <- function(D, N, arg, of = "") {
  if (inherits(D, "dist")) D <- as.matrix(D)
  if (is.data.frame(D)) D <- as.matrix(D)
  if (!is.matrix(D) || !is.numeric(D)) arg_error(arg, "must be a numeric distance matrix or a 'dist' object")
  if (nrow(D) != N || ncol(D) != N) {
    arg_error(arg, sprintf("must be %d x %d (persons%s x persons), not %d x %d", N, N, of, nrow(D), ncol(D)))
  }
  check_distance_values(D, arg)
  if (max(abs(D - t(D))) > 1e-8 * max(1, max(D))) arg_error(arg, "must be symmetric")
  if (any(diag(D) != 0)) arg_error(arg, "must have a zero diagonal (each person is at distance 0 from itself)")
  unname(D)
}

check_distance_values <- function(D, arg) {
  if (anyNA(D) || any(!is.finite(D))) arg_error(arg, "must not contain NA, NaN or infinite values")
  if (any(D < 0)) arg_error(arg, "must not contain negative distances")
  storage.mode(D) <- "double"
  D
}

check_mixing <- function(mixing, K, G) {
  if (!is.matrix(mixing) || !(is.numeric(mixing) || is.logical(mixing))) {
    arg_error("mixing", sprintf("must be a K x G (%d x %d) matrix of 0/1 entries (1 = free mixing weight)", K, G))
  }
  if (nrow(mixing) != K || ncol(mixing) != G) {
    arg_error("mixing", sprintf("must be K x G = %d x %d, not %d x %d", K, G, nrow(mixing), ncol(mixing)))
  }
  storage.mode(mixing) <- "double"
  if (anyNA(mixing) || any(!mixing %in% c(0, 1))) arg_error("mixing", "must contain only 0 and 1")
  empty <- which(colSums(mixing) == 0)
  if (length(empty)) {
    arg_error("mixing", "has latent components that reach no factor: column(s) ",
              paste(empty, collapse = ", "))
  }
  unname(mixing)
}
