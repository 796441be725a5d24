# The tests' fits are short on purpose; the convergence check after fitting
# is tested where it is meant to fire.
options(tesmo.check_convergence = FALSE)
