# Posterior predictive checks: replicated responses, pp_check() plots and
# item fit.

# Replicated answers of draw s of probability_draws(): 0/1 responses, or the
# codes of ordered categories.
replicate_draw <- function(object, pd, s) {
  if (is.null(pd$tau)) replicate_responses(response_probabilities(object, pd, s)) else replicate_categories(object, pd, s)
}

# Replicated 0/1 responses of draw s (an N x J matrix), drawn with R's
# uniform generator from the draw's response probabilities p.
replicate_responses <- function(p) {
  y <- stats::runif(length(p)) < p
  storage.mode(y) <- "double"
  y
}

#' Replicated responses from the posterior predictive distribution
#'
#' Draws, for every used posterior draw, a new 0/1 response of every person
#' to every item from the probit model with that draw's intercepts, loadings
#' and traits; cells whose response is missing are replicated too. The random
#' numbers come from R's generator: [set.seed()] makes the draws repeatable.
#'
#' @param object A fit from [tesmo()] whose traits were kept.
#' @param draws Number of posterior draws to use, evenly spaced over each
#'   chain; `NULL` uses all.
#' @param ... Not used.
#' @return An S x (N J) integer matrix, one row per used draw and one column
#'   per person and item, in the column-major order of the response matrix.
#' @seealso [pp_check()][pp_check.tesmo], [item_fit()];
#'   `vignette("getting-started", package = "tesmo")` shows model checking in use.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' yrep <- posterior_predict(fit, draws = 20)
#' dim(yrep)
#' @importFrom rstantools posterior_predict
#' @method posterior_predict tesmo
#' @export
posterior_predict.tesmo <- function(object, draws = NULL, ...) {
  d <- object$dims
  group_draws(object, "Theta", arg = "object")
  used <- used_draws(object, draws)
  check_matrix_memory(length(used), d$N * d$J, "posterior_predict()")
  pd <- probability_draws(object)
  out <- matrix(0L, length(used), d$N * d$J)
  for (i in seq_along(used)) out[i, ] <- as.integer(replicate_draw(object, pd, used[i]))
  out
}

# Statistics of an N x J response matrix y (NA where the observed data miss a
# response) and the draw's response probabilities p.
item_proportions <- function(y, p) colMeans(y, na.rm = TRUE)
sum_scores <- function(y, p) rowSums(y, na.rm = TRUE)
# p: the probabilities of a 1, or (ordered categories) a list of the
# expected codes `mean` and their variances `var`.
pearson_discrepancy <- function(y, p) {
  if (is.list(p)) return(colSums((y - p$mean)^2 / p$var, na.rm = TRUE))
  colSums((y - p)^2 / (p * (1 - p)), na.rm = TRUE)
}
item_rest_correlations <- function(y, p) {
  rest <- rowSums(y, na.rm = TRUE) - y
  vapply(seq_len(ncol(y)), function(j) suppressWarnings(stats::cor(y[, j], rest[, j], use = "complete.obs")),
         numeric(1))
}
# Log odds ratios of all item pairs (lower triangle, column by column) over
# the persons who answered both, with 1/2 added to every cell of the 2 x 2
# tables.
log_odds_ratios <- function(y, p) {
  ones <- y
  ones[is.na(ones)] <- 0
  zeros <- 1 - y
  zeros[is.na(zeros)] <- 0
  n11 <- crossprod(ones); n00 <- crossprod(zeros); n10 <- crossprod(ones, zeros)
  lor <- log((n11 + 0.5) * (n00 + 0.5) / ((n10 + 0.5) * (t(n10) + 0.5)))
  lor[lower.tri(lor)]
}
# Yen's Q3: correlations of the residuals y - p between item pairs (with
# ordered categories, the codes minus their expected values p$mean).
q3_correlations <- function(y, p) {
  r <- suppressWarnings(stats::cor(y - if (is.list(p)) p$mean else p, use = "pairwise.complete.obs"))
  r[lower.tri(r)]
}

pair_labels <- function(items) {
  pairs <- which(lower.tri(diag(length(items))), arr.ind = TRUE)
  paste(items[pairs[, 2]], items[pairs[, 1]], sep = ":")
}

# A statistic of the observed and of the replicated responses at every used
# draw: two S x m matrices, `observed` (which varies over the draws only
# when the statistic reads p) and `replicated`.
predictive_statistic <- function(object, statistic, draws) {
  group_draws(object, "Theta", arg = "object")
  y <- object$data$y
  missing <- is.na(y)
  pd <- probability_draws(object)
  used <- used_draws(object, draws)
  ordered <- !is.null(pd$tau)
  rows <- lapply(used, function(s) {
    # With ordered categories p holds the answers' expected codes and their
    # variances at the draw.
    p <- if (ordered) code_moments(category_probabilities(object, pd, s)) else response_probabilities(object, pd, s)
    y_rep <- if (ordered) replicate_categories(object, pd, s) else replicate_responses(p)
    y_rep[missing] <- NA
    list(statistic(y, p), statistic(y_rep, p))
  })
  list(observed = do.call(rbind, lapply(rows, `[[`, 1)), replicated = do.call(rbind, lapply(rows, `[[`, 2)))
}

#' Graphical posterior predictive checks of a tesmo fit
#'
#' Compares statistics of the observed responses with their distribution
#' over responses replicated from the posterior, with bayesplot:
#' \describe{
#'   \item{`"items"`}{the proportion of 1s of every item
#'     ([bayesplot::ppc_intervals()], items along the x axis in the order of
#'     the response matrix); with ordered categories, the proportion of
#'     every category of every item (item by item, categories in order);}
#'   \item{`"sumscore"`}{the distribution of the persons' sum scores over
#'     their observed responses ([bayesplot::ppc_bars()]); with ordered
#'     categories, sums of the category codes 0, 1, ... of each item;}
#'   \item{`"odds_ratio"`}{the log odds ratio of every item pair, from 2 x 2
#'     tables over the persons who answered both, with 1/2 added to each cell
#'     (pairs (1,2), (1,3), ..., (2,3), ... along the x axis). Replicated
#'     odds ratios below the observed ones point to local dependence the
#'     factors do not explain;}
#'   \item{`"q3"`}{Yen's Q3, the correlations of the residuals
#'     \eqn{y_{ij} - p_{ij}}{y_ij - p_ij} between item pairs (with ordered
#'     categories, the codes minus their expected values); the observed
#'     value shown is the posterior mean of the realised Q3.}
#' }
#' Replicated responses are missing wherever the observed ones are.
#'
#' @param object A fit from [tesmo()] whose traits were kept.
#' @param type The statistic, see above.
#' @param draws Number of posterior draws to replicate from, evenly spaced
#'   over each chain.
#' @param ... Passed to the bayesplot function.
#' @return A ggplot object.
#' @seealso [item_fit()] for posterior predictive p-values per item,
#'   [posterior_predict()][posterior_predict.tesmo]; `vignette("getting-started", package = "tesmo")`
#'   checks a fit with them.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' pp_check(fit, type = "sumscore", draws = 20)
#' @importFrom bayesplot pp_check
#' @method pp_check tesmo
#' @export
pp_check.tesmo <- function(object, type = c("items", "sumscore", "odds_ratio", "q3"), draws = 100, ...) {
  type <- match.arg(type)
  if (!is.null(cut_point_categories(object))) {
    if (type == "odds_ratio") {
      arg_error("type", "\"odds_ratio\" reads 0/1 answers; a fit with ordered categories offers \"items\", \"sumscore\" and \"q3\"")
    }
    if (type == "items") {
      statistic <- function(y, p) category_proportions(y, object$categories)
      type <- "categories"
    }
  }
  if (type != "categories") statistic <- switch(type, items = item_proportions, sumscore = sum_scores,
                      odds_ratio = log_odds_ratios, q3 = q3_correlations)
  stats <- predictive_statistic(object, statistic, draws)
  observed <- colMeans(stats$observed)
  if (type == "sumscore") return(bayesplot::ppc_bars(observed, stats$replicated, ...))
  bayesplot::ppc_intervals(observed, stats$replicated, ...)
}

#' Item fit by posterior predictive p-values
#'
#' For every item, three posterior predictive p-values, each the share of
#' posterior draws whose replicated responses give a statistic at least as
#' large as the observed responses do: of the item's proportion of 1s; of its
#' Pearson discrepancy \eqn{\sum_i (y_{ij} - p_{ij})^2 / (p_{ij} (1 - p_{ij}))}{sum_i (y_ij - p_ij)^2 / (p_ij (1 - p_ij))}
#' over the persons who answered it, realised at each draw's probabilities;
#' and of its item-rest correlation (the correlation of the item with the sum
#' of the person's other answers). Values near 0 or 1 flag items the model
#' does not reproduce: a small `ppp_discrepancy` says the item's answers
#' scatter more around the model than replicated answers do, a
#' `ppp_item_rest` near 1 says the item discriminates less than the model
#' says, near 0 more.
#'
#' With ordered categories the answers are their codes 0, ..., C_j - 1: the
#' item's mean code takes the place of its proportion of 1s (columns `mean`
#' and `ppp_mean`), the Pearson discrepancy is
#' \eqn{\sum_i (y_{ij} - E_{ij})^2 / V_{ij}}{sum_i (y_ij - E_ij)^2 / V_ij} with
#' the expected code \eqn{E_{ij}}{E_ij} and its variance \eqn{V_{ij}}{V_ij}
#' under the draw's category probabilities, and the item-rest correlation
#' reads the codes.
#'
#' @param object A fit from [tesmo()] whose traits were kept.
#' @param draws Number of posterior draws to use, evenly spaced over each
#'   chain; `NULL` uses all.
#' @return A data frame with one row per item: `proportion` (observed
#'   proportion of 1s; `mean`, the mean code, with ordered categories),
#'   `ppp_proportion` (`ppp_mean`), `discrepancy` (posterior mean of the
#'   realised Pearson discrepancy), `ppp_discrepancy`, `item_rest` (observed
#'   item-rest correlation) and `ppp_item_rest`.
#' @seealso [pp_check()][pp_check.tesmo]; `vignette("getting-started", package = "tesmo")`
#'   shows it in use.
#' @examples
#' fit <- tesmo(skills$responses, K = 2, seed = 1)
#' item_fit(fit, draws = 40)
#' @export
item_fit <- function(object, draws = NULL) {
  if (!inherits(object, "tesmo")) arg_error("object", "must be a fit from tesmo()")
  stats <- predictive_statistic(object, function(y, p) {
    c(item_proportions(y, p), pearson_discrepancy(y, p), item_rest_correlations(y, p))
  }, draws)
  J <- object$dims$J
  ppp <- colMeans(stats$replicated >= stats$observed, na.rm = TRUE)
  observed <- colMeans(stats$observed)
  block <- function(v, b) v[(b - 1) * J + seq_len(J)]
  out <- data.frame(proportion = block(observed, 1), ppp_proportion = block(ppp, 1),
                    discrepancy = block(observed, 2), ppp_discrepancy = block(ppp, 2),
                    item_rest = block(observed, 3), ppp_item_rest = block(ppp, 3),
                    row.names = item_names(object))
  if (!is.null(cut_point_categories(object))) names(out)[1:2] <- c("mean", "ppp_mean")
  out
}

#' @importFrom rstantools posterior_predict
#' @export
rstantools::posterior_predict
#' @importFrom bayesplot pp_check
#' @export
bayesplot::pp_check
