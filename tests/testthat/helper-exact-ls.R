# Least-squares solutions of double data to full double precision, as the
# reference against which the accuracy of a solve is measured: refinement of
# the augmented system [I X; X' 0] [r; b] = [y; c] (Bjorck), its residuals
# computed in double-double arithmetic (error-free sums and products) and
# its corrections solved by a QR decomposition in double. Each step gains
# about -log10(cond * eps) digits; b and r are kept as double-double pairs
# so that their rounding does not limit the fixed point.

dd_two_sum <- function(a, b) {
  s <- a + b
  v <- s - a
  list(s, (a - (s - v)) + (b - v))
}

dd_split <- function(a) {
  t <- 134217729 * a
  hi <- t - (t - a)
  list(hi, a - hi)
}

dd_two_prod <- function(a, b) {
  p <- a * b
  A <- dd_split(a)
  B <- dd_split(b)
  list(p, ((A[[1]] * B[[1]] - p) + A[[1]] * B[[2]] + A[[2]] * B[[1]]) + A[[2]] * B[[2]])
}

dd_add <- function(x, y) {
  s <- dd_two_sum(x[[1]], y[[1]])
  e <- s[[2]] + x[[2]] + y[[2]]
  q <- s[[1]] + e
  list(q, e - (q - s[[1]]))
}

# Sum of a double-double vector, pairwise.
dd_total <- function(x) {
  while (length(x[[1]]) > 1L) {
    n <- length(x[[1]])
    h <- n %/% 2L
    a <- list(x[[1]][seq_len(h)], x[[2]][seq_len(h)])
    b <- list(x[[1]][h + seq_len(h)], x[[2]][h + seq_len(h)])
    s <- dd_add(a, b)
    if (n %% 2L) s <- list(c(s[[1]], x[[1]][n]), c(s[[2]], x[[2]][n]))
    x <- s
  }
  x
}

# Solves min |y - X b| (c = 0), or X'X b = -c (y = 0), for the double data
# X and y; columns of X should be of moderate magnitude (the products must
# neither overflow nor underflow).
exact_ls_core <- function(X, y, c = rep(0, ncol(X)), steps = 8L) {
  n <- nrow(X)
  p <- ncol(X)
  q <- qr(X, tol = 0)
  stopifnot(all(q$pivot == seq_len(p)))
  R <- qr.R(q)
  b <- list(rep(0, p), rep(0, p))
  r <- list(rep(0, n), rep(0, n))
  for (s in seq_len(steps)) {
    f <- dd_add(list(y, rep(0, n)), list(-r[[1]], -r[[2]]))
    for (j in seq_len(p)) {
      f <- dd_add(f, dd_two_prod(-X[, j], rep(b[[1]][j], n)))
      f <- dd_add(f, dd_two_prod(-X[, j], rep(b[[2]][j], n)))
    }
    g <- vapply(seq_len(p), function(j) {
      t <- dd_add(dd_two_prod(X[, j], r[[1]]), dd_two_prod(X[, j], r[[2]]))
      t <- dd_total(t)
      t <- dd_add(list(c[j], 0), list(-t[[1]], -t[[2]]))
      t[[1]] + t[[2]]
    }, 0)
    f <- f[[1]] + f[[2]]
    qf <- qr.qty(q, f)
    h <- backsolve(R, g, transpose = TRUE)
    db <- backsolve(R, qf[seq_len(p)] - h)
    dr <- qr.qy(q, c(h, qf[-seq_len(p)]))
    b <- dd_add(b, list(db, rep(0, p)))
    r <- dd_add(r, list(dr, rep(0, n)))
  }
  rss <- dd_total(dd_add(dd_two_prod(r[[1]], r[[1]]), dd_two_prod(2 * r[[1]], r[[2]])))
  list(coef = b[[1]] + b[[2]], rss = rss[[1]] + rss[[2]])
}

# Coefficients, standard errors and RSS of the least-squares fit of y on X,
# to full double precision. Columns are scaled exactly (powers of two) for
# the computation and the results mapped back.
exact_ls <- function(X, y) {
  X <- as.matrix(X)
  p <- ncol(X)
  s <- 2^-floor(log2(apply(abs(X), 2, max)))
  ty <- 2^-floor(log2(max(abs(y))))
  Xs <- X * rep(s, each = nrow(X))
  fit <- exact_ls_core(Xs, y * ty)
  inv <- vapply(seq_len(p), function(j) {
    -exact_ls_core(Xs, rep(0, nrow(X)), replace(rep(0, p), j, 1))$coef[j]
  }, 0)
  rss <- fit$rss / ty^2
  sigma2 <- rss / (nrow(X) - p)
  list(coef = fit$coef * s / ty, se = sqrt(sigma2 * inv) * s, rss = rss)
}

# Log relative error: the number of correct significant digits of `x`
# against the reference `ref`, the least over the elements, at most 15.
lre <- function(x, ref) {
  err <- abs(x - ref) / abs(ref)
  err[ref == 0] <- abs(x - ref)[ref == 0]
  d <- -log10(max(err))
  if (is.na(d)) return(NA_real_)
  min(15, d)
}
