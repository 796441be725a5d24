# Plain-R references for the place form of the spatial prior: the dense
# prior of the column-major trait vector,
#   Sigma = kron(T, M) blockdiag_g(S_g) kron(T, M)' + kron(Sf, I_N),
# with M the N x L person-to-place incidence and S_g the covariance of
# component g among the places: exp(-D / phi_g), or the inverse of the NNGP
# precision built here from its definition.

# A small case: N persons at L places in the unit square (every place used),
# K factors, G components, J items; `zero_T` fixes one mixing weight at zero;
# `neighbors` gives NNGP components with that many neighbours instead of exact
# ones, the places in the order `neighbor_order`.
place_case <- function(N = 7, L = 3, K = 2, G = 2, J = 4, zero_T = FALSE, neighbors = NULL,
                       neighbor_order = "maxmin", seed = 1) {
  set.seed(seed)
  place <- c(seq_len(L), sample.int(L, N - L, replace = TRUE))[sample.int(N)]
  coords <- matrix(runif(2 * L), L)
  R <- cov2cor(crossprod(matrix(rnorm(K * (K + 2)), K + 2, K)))
  V_sd <- runif(K, 0.7, 1.3)
  Sf <- R * outer(V_sd, V_sd)
  T <- matrix(runif(K * G, 0.4, 1.2), K, G)
  if (zero_T) T[K, 1] <- 0
  a <- list(place = place, phi = runif(G, 0.3, 1), Sf_chol = t(chol(Sf)), T = T,
            A = matrix(rnorm(J * K), J, K), Z = matrix(rnorm(N * J, 0.2), N, J), c = rnorm(J),
            Mu = matrix(rnorm(N * K, sd = 0.5), N, K), Theta = matrix(rnorm(N * K), N, K),
            X = cbind(1, rnorm(N)), Sf = Sf, coords = coords)
  if (is.null(neighbors)) {
    a$distances <- as.matrix(dist(coords))
    a$coords <- NULL
  } else {
    a$neighbors <- as.integer(neighbors)
    a$neighbor_order <- neighbor_order
  }
  a
}

n_places <- function(a) if (is.null(a$coords)) nrow(a$distances) else nrow(a$coords)
incidence <- function(a) outer(a$place, seq_len(n_places(a)), "==") + 0

# The orderings of the places from their definitions. "coordinate": by the
# first coordinate, ties by the next ones, then by number. "maxmin": the
# place nearest the centroid, then again and again the place farthest from
# all places before it (squared distances; ties by number).
ref_order <- function(coords, order) {
  L <- nrow(coords)
  if (order == "coordinate") return(do.call(base::order, c(unname(as.data.frame(coords)), list(seq_len(L)))))
  d2 <- function(p) colSums((t(coords) - p)^2)
  ord <- which.min(d2(colMeans(coords)))
  gap <- d2(coords[ord, ])
  gap[ord] <- -Inf
  for (k in seq_len(L - 1)) {
    l <- which.max(gap)
    ord <- c(ord, l)
    gap <- pmin(gap, d2(coords[l, ]))
    gap[l] <- -Inf
  }
  ord
}

# The NNGP from its definition: places in the given order, each regressed on
# its m nearest earlier places (ties by number).
ref_nngp <- function(coords, m, phi, order = "maxmin") {
  L <- nrow(coords)
  D <- as.matrix(dist(coords))
  ord <- ref_order(coords, order)
  B <- matrix(0, L, L)
  F <- rep(1, L)
  neighbors <- vector("list", L)
  for (k in seq_len(L)) {
    l <- ord[k]
    earlier <- ord[seq_len(k - 1)]
    nb <- earlier[order(D[l, earlier], earlier)][seq_len(min(m, k - 1))]
    neighbors[[l]] <- nb
    if (length(nb)) {
      cc <- exp(-D[nb, l] / phi)
      b <- solve(exp(-D[nb, nb, drop = FALSE] / phi), cc)
      B[l, nb] <- b
      F[l] <- 1 - sum(cc * b)
    }
  }
  IB <- diag(L) - B
  list(order = ord, neighbors = neighbors, precision = t(IB) %*% diag(1 / F, L) %*% IB,
       log_det = sum(log(F)))
}

# Block-diagonal covariance of the stacked place values.
component_cov <- function(a) {
  L <- n_places(a)
  blocks <- lapply(a$phi, function(p) {
    if (is.null(a$coords)) exp(-a$distances / p) else solve(ref_nngp(a$coords, a$neighbors, p, a$neighbor_order)$precision)
  })
  S <- matrix(0, L * length(blocks), L * length(blocks))
  for (g in seq_along(blocks)) S[(g - 1) * L + seq_len(L), (g - 1) * L + seq_len(L)] <- blocks[[g]]
  S
}

dense_prior <- function(a) {
  U <- kronecker(a$T, incidence(a))
  U %*% component_cov(a) %*% t(U) + kronecker(a$Sf, diag(length(a$place)))
}

log_dmvnorm <- function(x, mean, Sigma) {
  R <- chol(Sigma)
  u <- backsolve(R, x - mean, transpose = TRUE)
  -length(x) / 2 * log(2 * pi) - sum(log(diag(R))) - sum(u^2) / 2
}

# Joint normal of x = (vec Theta, w) and r = vec(Z - 1 c') =
# kron(A, I_N) vec(Theta) + e, conditioned on r; and the marginal density of r.
dense_trait_posterior <- function(a) {
  N <- length(a$place)
  U <- kronecker(a$T, incidence(a))
  S <- component_cov(a)
  Sigma <- dense_prior(a)
  Axx <- kronecker(a$A, diag(N))
  Vx <- rbind(cbind(Sigma, U %*% S), cbind(S %*% t(U), S))
  Cxr <- Vx[, seq_len(nrow(Sigma))] %*% t(Axx)
  Vr <- Axx %*% Sigma %*% t(Axx) + diag(nrow(Axx))
  r <- c(sweep(a$Z, 2, a$c))
  mx <- c(c(a$Mu), rep(0, nrow(S)))
  list(mean = mx + Cxr %*% solve(Vr, r - Axx %*% c(a$Mu)),
       cov = Vx - Cxr %*% solve(Vr, t(Cxr)),
       log_lik = log_dmvnorm(r, c(Axx %*% c(a$Mu)), Vr))
}

# Draws (one per row) whitened by the exact mean and covariance are
# independent N(0, 1) values: column means with sd 1 / sqrt(n), covariances
# with sd 1 / sqrt(n) off and sqrt(2 / n) on the diagonal.
expect_normal_draws <- function(draws, mean, cov, label = "") {
  n <- nrow(draws)
  Y <- t(backsolve(chol(cov), t(sweep(draws, 2, c(mean))), transpose = TRUE))
  expect_lt(max(abs(colMeans(Y))) * sqrt(n), 4.5, label = paste(label, "means"))
  C <- crossprod(scale(Y, scale = FALSE)) / (n - 1) - diag(ncol(Y))
  z <- C / ifelse(diag(ncol(Y)) == 1, sqrt(2 / n), sqrt(1 / n))
  expect_lt(max(abs(z[lower.tri(z, diag = TRUE)])), 5, label = paste(label, "covariances"))
}

# Prediction of new persons through places: fitted and new persons together
# have covariance kron(T, M) blockdiag(C_g) kron(T, M)' + kron(Sf, I) over all
# their places, and the new persons' traits given the fitted ones follow from
# it. With NNGP components C_g over all places is that of the NNGP among the
# fitted places extended by each new place's regression on its nearest
# fitted places. A case `pc` has the fitted and new persons' places (`place`,
# `place_new`; fitted places 1..L first, then L_new new ones), their distances
# D_all and coordinates xy, and the parameters of one draw.

# The covariance of one component over the fitted and the new places.
all_places_cov <- function(pc, phi) {
  if (is.null(pc$neighbors)) return(exp(-pc$D_all / phi))
  fitted <- seq_len(pc$L)
  S <- solve(ref_nngp(pc$xy[fitted, ], pc$neighbors, phi)$precision)
  Bn <- matrix(0, pc$L_new, pc$L)
  F <- numeric(pc$L_new)
  for (j in seq_len(pc$L_new)) {
    d <- pc$D_all[pc$L + j, fitted]
    nb <- order(d, fitted)[seq_len(min(pc$neighbors, pc$L))]
    cc <- exp(-d[nb] / phi)
    b <- solve(exp(-pc$D_all[nb, nb, drop = FALSE] / phi), cc)
    Bn[j, nb] <- b
    F[j] <- 1 - sum(b * cc)
  }
  rbind(cbind(S, S %*% t(Bn)), cbind(Bn %*% S, Bn %*% S %*% t(Bn) + diag(F, pc$L_new)))
}

# The new persons' column-major traits given the fitted ones: mean and covariance.
ref_predictive <- function(pc) {
  p <- pc$params
  places <- c(pc$place, pc$place_new)
  M <- outer(places, seq_len(nrow(pc$D_all)), "==") + 0
  n_all <- length(places)
  Sf <- tcrossprod(p$corr_chol * p$V_sd)
  Sigma <- kronecker(Sf, diag(n_all))
  for (g in seq_len(pc$G)) {
    Sigma <- Sigma + kronecker(tcrossprod(p$T[, g]), M %*% all_places_cov(pc, p$phi[g]) %*% t(M))
  }
  X_all <- rbind(pc$X, pc$X_new)
  mu <- if (pc$type == "tesmo_pred") c(X_all %*% p$B) else rep(0, n_all * pc$K)
  old <- c(outer(seq_len(pc$N), (seq_len(pc$K) - 1) * n_all, "+"))
  new <- setdiff(seq_len(n_all * pc$K), old)
  S11 <- Sigma[old, old]; S21 <- Sigma[new, old]
  list(mean = mu[new] + S21 %*% solve(S11, p$theta - mu[old]),
       cov = Sigma[new, new] - S21 %*% solve(S11, t(S21)))
}

# New persons: two at fitted places and three at two new places, or with
# `fitted_only` three at fitted places (no new places).
predict_case <- function(type = "tesmo_pred", neighbors = NULL, seed = 2, fitted_only = FALSE) {
  set.seed(seed)
  K <- 2L; G <- 2L; L <- 4L; N <- 7L; L_new <- 2L
  xy <- matrix(runif(2 * (L + L_new)), L + L_new)
  place <- c(seq_len(L), sample.int(L, N - L, replace = TRUE))
  place_new <- c(2L, 4L, L + 1L, L + 2L, L + 1L)
  if (fitted_only) {
    place_new <- c(2L, 4L, 2L)
    L_new <- 0L
    xy <- xy[seq_len(L), ]
  }
  P <- if (type == "tesmo_pred") 2L else 0L
  X <- cbind(1, rnorm(N))[, seq_len(P), drop = FALSE]
  X_new <- cbind(1, rnorm(length(place_new)))[, seq_len(P), drop = FALSE]
  corr <- matrix(c(1, -0.3, -0.3, 1), 2)
  params <- list(theta = rnorm(N * K), corr_chol = t(chol(corr)), T = matrix(c(0.9, 0.4, 0.6, 1.1), K, G),
                 phi = c(0.4, 0.9), B = matrix(c(0.2, -0.5, 0.3, 0.1)[seq_len(P * K)], P, K),
                 V_sd = c(1.2, 0.7))
  D_all <- as.matrix(dist(xy))
  list(K = K, G = G, N = N, type = type, place = place, place_new = place_new, X = X, X_new = X_new,
       D = D_all[seq_len(L), seq_len(L)], D_all = D_all, params = params, L = L, L_new = L_new,
       xy = xy, neighbors = neighbors)
}

# The routine's three lists, with S copies of the one draw; the new places
# only where there are some, as the R layer gives them.
predict_lists <- function(pc, S) {
  p <- pc$params
  rows <- function(v) matrix(v, S, length(v), byrow = TRUE)
  model <- list(type = pc$type, K = pc$K, G = pc$G, X = pc$X, V_sd = p$V_sd,
                mixing = matrix(1, pc$K, pc$G), places = pc$place)
  if (is.null(pc$neighbors)) {
    model$place_distances <- pc$D
  } else {
    model$place_coords <- pc$xy[seq_len(pc$L), ]
    model$neighbors <- pc$neighbors
    model$neighbor_order <- "maxmin"
  }
  draws <- list(theta = rows(p$theta), corr_chol = rows(p$corr_chol[lower.tri(p$corr_chol, diag = TRUE)]),
                mgp_sd = rows(c(p$T)), mgp_phi = rows(p$phi), betas = rows(c(p$B)))
  new_idx <- pc$L + seq_len(pc$L_new)
  new_persons <- list(X = pc$X_new, places = pc$place_new)
  if (pc$L_new > 0L) {
    new_persons <- c(new_persons, list(cross_distances = pc$D_all[new_idx, seq_len(pc$L), drop = FALSE],
                                       distances = pc$D_all[new_idx, new_idx, drop = FALSE],
                                       coords = pc$xy[new_idx, , drop = FALSE]))
  }
  list(model = model, draws = draws, new_persons = new_persons)
}

# The latent components at the places `at` (fitted 1..L, new L + 1..) given
# the fitted persons' traits, stacked component-major: mean and covariance
# of the plain-R kriging from the joint normal of the fitted traits and the
# components, cov(theta_k, w_g) = T_kg M C_g.
ref_components <- function(pc, at) {
  p <- pc$params
  n_all <- nrow(pc$D_all)
  M <- outer(pc$place, seq_len(n_all), "==") + 0
  Sf <- tcrossprod(p$corr_chol * p$V_sd)
  C <- lapply(seq_len(pc$G), function(g) all_places_cov(pc, p$phi[g]))
  S11 <- kronecker(Sf, diag(pc$N))
  for (g in seq_len(pc$G)) S11 <- S11 + kronecker(tcrossprod(p$T[, g]), M %*% C[[g]] %*% t(M))
  S21 <- do.call(rbind, lapply(seq_len(pc$G), function(g) kronecker(t(p$T[, g]), t(M %*% C[[g]][, at, drop = FALSE]))))
  S22 <- as.matrix(Matrix::bdiag(lapply(C, function(Cg) Cg[at, at, drop = FALSE])))
  mu <- if (pc$type == "tesmo_pred") c(pc$X %*% p$B) else rep(0, pc$N * pc$K)
  list(mean = S21 %*% solve(S11, p$theta - mu), cov = S22 - S21 %*% solve(S11, t(S21)))
}
