# Makes data/skills.rda: responses of 150 persons to 12 test items,
# simulated from the spatially coupled item factor model with a latent
# regression ("tesmo_pred"), with the true parameters kept alongside.
# Run from the package root: Rscript data-raw/skills.R
set.seed(20260214)

N <- 150    # fitted persons
N_new <- 5  # further persons without responses, for prediction
J <- 12
K <- 2

# Persons live in the unit square; age is standardised (mean 0, sd 1).
n_all <- N + N_new
coords <- matrix(runif(2 * n_all), n_all, 2, dimnames = list(NULL, c("x", "y")))
age <- rnorm(n_all)

# Traits: latent regression on age, one spatial component per factor
# (covariance exp(-distance / phi_k), weight T_k) and correlated factor noise.
B <- matrix(c(0.5, -0.4), 1, K)
T_weights <- c(1, 0.8)
phi <- c(0.15, 0.3)
corr <- matrix(c(1, 0.3, 0.3, 1), K, K)
D <- as.matrix(dist(coords))
spatial <- sapply(seq_len(K), function(k) {
  T_weights[k] * c(t(chol(exp(-D / phi[k]))) %*% rnorm(n_all))
})
noise <- matrix(rnorm(n_all * K), n_all, K) %*% chol(corr)
theta <- age %o% c(B) + spatial + noise

# Items 1-6 measure factor 1, items 7-12 factor 2, item 12 both.
pattern <- matrix(0, J, K, dimnames = list(sprintf("item%02d", 1:J), c("factor1", "factor2")))
pattern[1:6, 1] <- 1
pattern[7:12, 2] <- 1
pattern[12, 1] <- 1
A <- pattern * matrix(round(runif(J * K, 0.7, 1.4), 2), J, K)
c_true <- round(rnorm(J, 0, 0.7), 2)

fitted <- seq_len(N)
eta <- sweep(theta[fitted, ] %*% t(A), 2, c_true, "+")
responses <- (eta + matrix(rnorm(N * J), N, J) > 0) + 0
responses[matrix(runif(N * J) < 0.03, N, J)] <- NA
dimnames(responses) <- list(NULL, rownames(pattern))

# Districts: the cells of a 4 x 4 grid over the unit square, numbered row by
# row from the lower left, each with its centre; every district has persons.
# A fit through places can take the persons' districts as their places.
district_of <- function(x, y) 4L * (pmin(pmax(ceiling(4 * y), 1L), 4L) - 1L) + pmin(pmax(ceiling(4 * x), 1L), 4L)
district <- district_of(coords[, 1], coords[, 2])
districts <- data.frame(x = (rep(1:4, 4) - 0.5) / 4, y = (rep(1:4, each = 4) - 0.5) / 4)
stopifnot(setequal(district[fitted], 1:16))

skills <- list(
  responses = responses,
  pattern = pattern,
  persons = data.frame(x = coords[fitted, 1], y = coords[fitted, 2], age = age[fitted],
                       district = district[fitted]),
  new_persons = data.frame(x = coords[-fitted, 1], y = coords[-fitted, 2], age = age[-fitted],
                           district = district[-fitted]),
  districts = districts,
  truth = list(c = c_true, A = A, corr = corr, B = B, T = diag(T_weights), phi = phi,
               theta = theta[fitted, ], theta_new = theta[-fitted, ]))
save(skills, file = "data/skills.rda", compress = "xz")
