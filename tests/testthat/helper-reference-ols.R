# A plain-R least-squares fit that performs every floating-point operation of
# the library in the same order, so its results must be identical bit for
# bit. Only scalar arithmetic in explicit loops: sum(), mean() and
# crossprod() would accumulate differently.

ref_cholesky_factor <- function(a) {
  p <- nrow(a)
  for (j in seq_len(p)) {
    d <- a[j, j]
    for (k in seq_len(j - 1L)) d <- d - a[j, k] * a[j, k]
    if (!isTRUE(d > 0)) return(NULL)
    a[j, j] <- sqrt(d)
    r <- 1 / a[j, j]
    for (i in seq_len(p - j) + j) {
      s <- a[i, j]
      for (k in seq_len(j - 1L)) s <- s - a[i, k] * a[j, k]
      a[i, j] <- s * r
    }
    for (i in seq_len(j - 1L)) a[i, j] <- 0
  }
  a
}

ref_cholesky_solve <- function(l, b) {
  p <- length(b)
  for (i in seq_len(p)) {
    s <- b[i]
    for (k in seq_len(i - 1L)) s <- s - l[i, k] * b[k]
    b[i] <- s / l[i, i]
  }
  for (i in rev(seq_len(p))) {
    s <- b[i]
    for (k in seq_len(p - i) + i) s <- s - l[k, i] * b[k]
    b[i] <- s / l[i, i]
  }
  b
}

ref_cross_product <- function(x) {
  p <- ncol(x)
  g <- matrix(0, p, p)
  for (j in seq_len(p)) for (k in seq_len(j)) {
    s <- 0
    for (i in seq_len(nrow(x))) s <- s + x[i, k] * x[i, j]
    g[k, j] <- s
    g[j, k] <- s
  }
  g
}

ref_cross_product_vector <- function(x, y) {
  v <- numeric(ncol(x))
  for (j in seq_len(ncol(x))) {
    s <- 0
    for (i in seq_len(nrow(x))) s <- s + x[i, j] * y[i]
    v[j] <- s
  }
  v
}

ref_rss <- function(x, beta, y) {
  rss <- 0
  for (i in seq_len(nrow(x))) {
    f <- 0
    for (j in seq_len(ncol(x))) f <- f + x[i, j] * beta[j]
    e <- y[i] - f
    rss <- rss + e * e
  }
  rss
}

ref_ols <- function(x, y) {
  storage.mode(x) <- "double"
  y <- as.double(y)
  n <- nrow(x)
  p <- ncol(x)
  if (length(y) != n || !(p + 1 < n)) return(list(ok = FALSE))
  l <- ref_cholesky_factor(ref_cross_product(x))
  if (is.null(l)) return(list(ok = FALSE))
  beta <- ref_cholesky_solve(l, ref_cross_product_vector(x, y))
  rss <- ref_rss(x, beta, y)
  s <- 0
  for (i in seq_len(n)) s <- s + y[i]
  m <- s / n
  tss <- 0
  for (i in seq_len(n)) tss <- tss + (y[i] - m) * (y[i] - m)
  r2 <- 0
  if (isTRUE(tss > 0)) {
    r2 <- 1 - rss / tss
    if (!isTRUE(r2 > 0)) r2 <- 0
  }
  p_value <- NA_real_
  aic <- NA_real_
  if (isTRUE(tss > 0) && isTRUE(rss > 0)) {
    df1 <- max(p, 2) - 1
    df2 <- n - p
    f <- ((tss - rss) / df1) / (rss / df2)
    if (is.finite(f) && f > 0) p_value <- pf(f, df1, df2, lower.tail = FALSE)
  }
  if (isTRUE(rss > 0)) aic <- n * (log(rss / n) + 1.8378770664093453 + 1) + (p + p)
  list(ok = TRUE, n = n, p = p, rss = rss, tss = tss, r_squared = r2,
       aic = aic, p_value = p_value)
}
