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

# The models of a formula batch fitted together in vector arithmetic carry
# the batch routine's statistics to the last bit, and the coefficients that
# coef() solves for them; the other models take the routine's own path.
together_fixtures <- function() {
  set.seed(5)
  sizes <- rep(c(3:12, 20, 64, 65, 90), length.out = 200)
  g <- sample(rep(seq_along(sizes), sizes))
  n <- length(g)
  d <- data.frame(g = g, x1 = rnorm(n), x2 = rnorm(n),
                  f = factor(sample(c("a", "b", "c"), n, TRUE)))
  d$y <- 1 + d$x1 - d$x2 + rnorm(n)
  planted <- d
  planted$x2[planted$g %in% 1:10] <- 2 * planted$x1[planted$g %in% 1:10]
  planted$x1[planted$g %in% 11:15] <- 3
  planted$f[planted$g %in% 16:40 & planted$f == "b"] <- "a"
  exact <- d
  exact$y[exact$g %in% 1:30] <- 3 - 2 * round(10 * exact$x1[exact$g %in% 1:30])
  exact$x1 <- ifelse(exact$g %in% 1:30, round(10 * exact$x1), exact$x1)
  exact$y[exact$g %in% 31:40] <- 7
  scaled <- d
  scaled$x1 <- scaled$x1 * 1e150
  scaled$y <- scaled$y * 1e-160
  list(
    random = list(y ~ x1 + x2, d),
    deficient = list(y ~ x1 + x2 + f, planted),
    exact_and_constant = list(y ~ x1, exact),
    no_intercept = list(y ~ x1 - 1, transform(d, y = 5 + 0.01 * x1)),
    intercept_only = list(y ~ 1, d),
    magnitudes = list(y ~ x1 + x2, scaled),
    chick = list(weight ~ Time, transform(ChickWeight, g = Chick)),
    mtcars = list(mpg ~ wt + factor(gear), transform(mtcars, g = cyl))
  )
}

test_that("models fitted together have the routine's statistics and coef()'s coefficients", {
  together <- 0L
  for (case in names(together_fixtures())) {
    fx <- together_fixtures()[[case]]
    d <- fx[[2L]]
    fit <- suppressWarnings(ols_fit_batch(fx[[1L]], data = d, group = g))
    # The designs as the routine is given them, built group by group.
    x <- model.matrix(fx[[1L]], d)
    y <- model.response(model.frame(fx[[1L]], d))
    rows <- split(seq_len(nrow(d)), factor(d$g))
    expect_identical(fit$group, names(rows), info = case)
    xs <- lapply(seq_along(rows), function(k) {
      unname(x[rows[[k]], !fit$aliased[k, ], drop = FALSE])
    })
    ys <- lapply(rows, function(r) as.vector(y[r]))
    ref <- velquor:::native_batch_stats(batch_call(xs, ys))
    # The routine's statistics for every model it fits and that no later
    # step fits again; the models fitted together among them.
    fitted <- which(ref$ok %in% TRUE & fit$stats$ok %in% TRUE)
    same <- vapply(fitted, function(k) identical(fit$stats[k, ], ref[k, ]), NA)
    held <- if (is.null(fit$beta)) integer() else which(!is.na(fit$beta[, 1L]))
    expect_true(all(held %in% fitted[same]), info = case)
    together <- together + length(held)
    # Coefficients held by the batch are those it would solve on demand.
    if (length(held)) {
      p <- ncol(x) - rowSums(fit$aliased)
      solved <- velquor:::batch_betas(xs[held], ys[held], fit$nobs[held], p[held],
                                      also = 64L, width = ncol(x))
      expect_identical(unname(fit$beta[held, , drop = FALSE]),
                       do.call(rbind, solved), info = case)
    }
  }
  expect_gt(together, 500L)
})

test_that("groups are the levels factor() gives, in its order", {
  set.seed(3)
  n <- 60L
  x <- rnorm(n)
  y <- x + rnorm(n)
  groups <- list(
    integer = sample(c(-3L, 7L, 2L), n, TRUE),
    wide_integer = sample(c(-2e9, 5L, 2e9), n, TRUE),
    whole_double = sample(c(10, -4, 1e12), n, TRUE),
    fraction = sample(c(0.1, 0.25, 1 / 3), n, TRUE),
    factor = factor(sample(c("b", "c"), n, TRUE), levels = c("c", "a", "b")),
    logical = sample(c(TRUE, FALSE), n, TRUE),
    character = sample(c("b", "A", "a"), n, TRUE)
  )
  for (kind in names(groups)) {
    g <- groups[[kind]]
    fit <- ols_fit_batch(y ~ x, data = data.frame(x = x, y = y), group = g)
    f <- factor(g)
    f <- droplevels(f)
    expect_identical(fit$group, levels(f), info = kind)
    expect_identical(fit$nobs, tabulate(f, nlevels(f)), info = kind)
    expect_equal(unname(fitted(fit)),
                     unname(unsplit(lapply(split(data.frame(x, y), f), function(s) {
                       fitted(lm(y ~ x, data = s))
                     }), f)), tolerance = 1e-12, info = kind)
  }
})
