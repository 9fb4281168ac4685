# A batch model whose sums of squares overflow or underflow is reported as
# not fitted, with the reason; no model is "ok" with statistics that are
# infinite or formed from squares that lost their digits. Predictors whose
# squares are subnormal are scaled exactly and fitted as lm() fits them.

test_that("models at the ends of the double range are refused, the others fitted as lm()", {
  set.seed(2)
  n <- 60
  g <- rep(1:3, each = 20)
  x <- rnorm(n)
  z <- rnorm(n)
  e <- rnorm(n)
  cases <- list(small_x = list(x * 1e-162, z * 1e-162, 1 + 2 * x - z + e, TRUE),
                big_y = list(x, z, 1e160 * (1 + x + e), FALSE),
                huge_y = list(x, z, 1e200 * (1 + x + e), FALSE),
                tiny_y = list(x, z, 1e-300 * (1 + x + e), FALSE),
                big_x = list(x * 1e150, z, 1 + x + e, TRUE),
                small_but_normal = list(x * 1e-140, z, 1 + x + e, TRUE))
  for (name in names(cases)) {
    cs <- cases[[name]]
    d <- data.frame(x = cs[[1]], z = cs[[2]], y = cs[[3]], g = g)
    b <- as.data.frame(ols_fit_batch(y ~ x + z, data = d, group = g))
    expect_identical(b$ok, rep(cs[[4]], 3L), info = name)
    if (!cs[[4]]) {
      expect_match(unique(b$reason), "sums of squares (overflow or underflow|outside the double range)",
                   info = name)
      next
    }
    ref <- vapply(split(d, d$g), function(dd) sum(residuals(lm(y ~ x + z, dd))^2), 0)
    expect_equal(b$rss, unname(ref), tolerance = 1e-8, info = name)
    expect_true(all(b$rss <= b$tss), info = name)
  }
})
