# The joint GCV optimum of a penalized fit with one smoothing parameter per
# penalty, by direct algebra: dense solves of X'X + sum_j lambda_j S_j, the
# residuals formed from the data, and optim() over the log lambdas from
# several starts (the best of them kept).
additive_direct <- function(x, y, penalties, rho) {
  x <- unname(as.matrix(x))
  n <- nrow(x)
  a <- crossprod(x)
  for (j in seq_along(penalties)) a <- a + exp(rho[j]) * penalties[[j]]
  a_inv <- solve(a)
  beta <- drop(a_inv %*% crossprod(x, y))
  rss <- sum((y - drop(x %*% beta))^2)
  edf <- sum(a_inv * crossprod(x))
  list(beta = beta, rss = rss, edf = edf, gcv = n * rss / (n - edf)^2)
}

additive_optimum <- function(x, y, penalties, lower, upper, starts = NULL) {
  m <- length(penalties)
  score <- function(rho) {
    v <- tryCatch(additive_direct(x, y, penalties, rho)$gcv, error = function(e) Inf)
    if (is.finite(v) && v > 0) v else 1e10
  }
  if (m == 1L) {
    o <- optimize(score, c(lower, upper), tol = 1e-10)
    return(list(rho = o$minimum, gcv = o$objective))
  }
  if (is.null(starts)) {
    starts <- list(rep((lower + upper) / 2, m), rep(lower + 2, m), rep(upper - 2, m))
    set.seed(1)
    for (k in 1:3) starts[[length(starts) + 1L]] <- runif(m, lower, upper)
  }
  best <- list(value = Inf)
  for (s0 in starts) {
    o <- optim(s0, score, method = "L-BFGS-B", lower = lower, upper = upper,
               control = list(factr = 1, pgtol = 0, maxit = 1000))
    o2 <- optim(o$par, score, method = "Nelder-Mead",
                control = list(reltol = 1e-14, maxit = 5000))
    o2$par <- pmin(pmax(o2$par, lower), upper)
    o2$value <- score(o2$par)
    for (cand in list(o, o2)) if (cand$value < best$value) best <- cand
  }
  list(rho = best$par, gcv = best$value)
}

# The design and one p x p penalty per pspline_basis() term, as pls_gcv()
# builds them for y ~ [parametric columns] + pspline_basis(v1) + ...
additive_design <- function(fit) {
  x <- fit$x
  attributes(x) <- list(dim = dim(x))
  labels <- attr(fit$terms, "term.labels")
  assign <- attr(fit$x, "assign")
  penalties <- list()
  for (t in seq_along(labels)) {
    pen <- attr(fit$model[[labels[t]]], "penalty")
    if (is.null(pen)) next
    cols <- which(assign == t)
    s <- matrix(0, ncol(x), ncol(x))
    s[cols, cols] <- pen
    penalties[[labels[t]]] <- s
  }
  list(x = x, penalties = penalties)
}
