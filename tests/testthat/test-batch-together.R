# Many small models: coefficients solved for all models at once, against
# lm.fit() per group; groups of unequal sizes, an ill-conditioned group and
# a rank-deficient one among them.
test_that("coefficients of many small models solved together agree with lm.fit()", {
  set.seed(11)
  g <- rep(1:300, times = rep(c(4, 7, 12, 30, 80), length.out = 300))
  n <- length(g)
  d <- data.frame(g = g, x1 = rnorm(n), x2 = rnorm(n))
  d$x2[d$g == 3] <- d$x1[d$g == 3] * 3 + 1e-7 * rnorm(sum(d$g == 3))
  d$x2[d$g == 5] <- 2 * d$x1[d$g == 5]
  d$y <- 1 + 2 * d$x1 - d$x2 + rnorm(n)
  fit <- ols_fit_batch(y ~ x1 + x2, data = d, group = g)
  cf <- coef(fit)
  for (k in c(1, 2, 3, 5, 17, 100, 300)) {
    r <- d$g == k
    ref <- coef(lm(y ~ x1 + x2, data = d[r, ]))
    expect_equal(unname(cf[k, ]), unname(ref), tolerance = 1e-10)
  }
})
