# The one builder of the fitting routines' argument list from a model made by
# resolve_model() (R/model.R), with the run options and the places as the
# routines take them. Tests, benchmarks, validation and the robustness sweep
# build their arguments through these functions too.

# The named argument list of the fitting routines, in their order, from a
# model made by resolve_model() (or a list with the same elements).
native_args <- function(model) {
  d <- model$dims
  pr <- model$priors
  ctl <- model$control
  init <- model$inits
  c(list(
    y = c(model$y), X = model$X, kernel = if (is.null(model$D)) matrix(0, 0, 0) else model$D,
    N = d$N, J = d$J, K = d$K, G = d$G, n_iter = model$n_iter, thin = model$thin,
    burnin = model$burnin, standardize = model$standardize, A_pattern = model$pattern,
    T_init = model$mixing, V_sd = if (is.null(model$V_sd)) rep(1, d$K) else model$V_sd,
    adap_Sigma_init = ctl$adap_Sigma_init, adap_scale_init = ctl$adap_scale_init,
    adap_step = ctl$adap_step, adap_decay = ctl$adap_decay, adap_target = ctl$adap_target,
    c_init = init$c, c_mean = rep(0, d$J), c_sd = pr$c_sd,
    A_init = init$A, a_mean = pr$a_mean, a_sd = pr$a_sd,
    corr_init = init$corr, eta = pr$eta,
    B_init = init$B, B_mean = matrix(0, d$P, d$K), B_prec_root = 1 / pr$B_sd,
    T_free_init = init$T_free, T_median = pr$T_median, T_sdlog = pr$T_sdlog,
    phi_init = init$phi, phi_median = pr$phi_median, phi_sdlog = pr$phi_sdlog,
    type = model$type), place_args(model$places), ordinal_args(model))
}

# The places of the structured path as the fitting and prediction routines
# take them: the place of each person with the places' distances (exact
# components) or coordinates, number of neighbours and their ordering (NNGP); nothing on the
# dense path.
place_args <- function(sp) {
  if (is.null(sp)) return(list())
  if (is.null(sp$neighbors)) return(list(places = sp$place, place_distances = place_distances_of(sp)))
  list(places = sp$place, place_coords = sp$coords, neighbors = sp$neighbors,
       neighbor_order = sp$neighbor_order)
}

# The latent responses' draw of resolved settings; settings made before
# there was a choice (a fit continued, refitted or scored) drew with RcppTN.
latent_draw_of <- function(control) {
  if (is.null(control$latent_draw)) "RcppTN" else control$latent_draw
}

# The run options of the fitting routine: which draws are stored, the
# sampler, the latent responses' draw, and the labels of items, persons,
# covariates and factors. With `keep_state`, each chain's state at the end is returned,
# with the running moments of the traits in the sign groups that the sign
# convention's anchor items need (see R/signs.R and R/scores.R).
native_options <- function(model, keep_z = FALSE, keep_theta = TRUE, progress = NULL,
                           keep_state = FALSE) {
  c(list(keep_z = keep_z, keep_theta = keep_theta, sampler = model$control$sampler,
         latent_draw = latent_draw_of(model$control), progress = progress,
         item_names = colnames(model$y), person_names = rownames(model$y),
         covariate_names = if (model$dims$P > 0) colnames(model$X),
         factor_names = factor_names(model)),
    if (keep_state) list(keep_state = TRUE, sign_anchors = anchor_candidates(model)))
}
