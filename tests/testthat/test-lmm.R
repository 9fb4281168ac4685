# A random-intercept problem: n rows, p columns (the first an intercept when
# p > 0), group effects of standard deviation sd_b over `codes`.
lmm_problem <- function(n, p, codes, sd_b = 1) {
  x <- matrix(rnorm(n * p), n, p)
  if (p > 0) x[, 1] <- 1
  effect <- rnorm(max(codes[is.finite(codes)], 0) + 2, sd = sd_b)
  y <- rnorm(n) + ifelse(is.na(codes) | codes < 0, 0, effect[pmax(codes, 0) + 1]) +
    if (p > 0) drop(x %*% rnorm(p)) else 0
  list(x = x, y = y)
}

test_that("fits match the literal reference bit for bit", {
  set.seed(20261217)
  special <- c(-Inf, 800, NaN, NA)  # 800 overflows to theta = +Inf
  chosen <- 0
  for (case in seq_len(40)) {
    p <- sample(0:3, 1)
    G <- sample(2:7, 1)
    n <- sample(c(3, 6, 12, 30), 1)
    # Codes leave some groups empty and some rows ungrouped (out of range, NA).
    codes <- sample(c(seq_len(G) - 1L, -1L, G, NA), n, replace = TRUE,
                    prob = c(rep(1, G), 0.2, 0.2, 0.2))
    codes[codes == sample(seq_len(G) - 1L, 1)] <- G + 3L
    d <- lmm_problem(n, p, codes, sd_b = sample(c(0, 1, 4), 1))
    if (case %% 8 == 0) d$y[sample(n, 1)] <- NA
    grid <- c(runif(sample(0:5, 1), -4, 4), sample(special, sample(0:3, 1)))
    grid <- sample(c(grid, grid[seq_len(min(length(grid), 2))]))  # duplicates
    fit <- lmm_call(d$x, d$y, codes, G, grid)
    expect_identical(fit, ref_lmm(d$x, d$y, codes, G, grid),
                     info = sprintf("case %d: n = %d, p = %d, G = %d", case, n, p, G))
    chosen <- chosen + isTRUE(fit$theta > 0)
  }
  expect_gt(chosen, 10)  # the grid search itself is exercised
})

test_that("wider designs match the literal reference bit for bit", {
  # Widths around the vector and register blocks of the weighted downdate,
  # with NaN and overflowing values among the group sums.
  set.seed(77)
  for (p in c(6, 7, 8, 9, 15, 17)) {
    G <- 9L
    n <- 60
    codes <- sample(c(seq_len(G) - 1L, NA), n, replace = TRUE)
    d <- lmm_problem(n, p, codes, sd_b = 2)
    grid <- c(-3, 0, 1.5, 4)
    expect_identical(lmm_call(d$x, d$y, codes, G, grid), ref_lmm(d$x, d$y, codes, G, grid),
                     info = p)
    d$x[which(codes == 2)[1], p] <- NaN
    d$y[which(codes == 4)[1]] <- 1e300
    expect_identical(lmm_call(d$x, d$y, codes, G, grid), ref_lmm(d$x, d$y, codes, G, grid),
                     info = p)
  }
})

test_that("empty groups change nothing, whatever theta and however many groups", {
  set.seed(31)
  # Two rows per occurring code; codes far apart and at both ends of the range.
  big <- .Machine$integer.max
  codes <- c(0L, 0L, 7L, 7L, 1000000L, 1000000L, big - 1L, big - 1L, NA, -4L)
  # The same problem with the occurring codes renumbered, empty groups around
  # and between them, against the group-by-group reference.
  compact <- c(1L, 1L, 3L, 3L, 4L, 4L, 6L, 6L, NA, -4L)
  d <- lmm_problem(10, 2, compact, sd_b = 3)
  grid <- c(log(c(0.5, 2, 8)), Inf, NaN, -Inf, 3)
  expected <- ref_lmm(d$x, d$y, compact, 8L, grid)
  expect_identical(lmm_call(d$x, d$y, compact, 8L, grid), expected)
  expect_true(expected$theta > 0)
  elapsed <- system.time(fit <- lmm_call(d$x, d$y, codes, big, rep(grid, 20)))[["elapsed"]]
  expect_identical(fit, expected)
  expect_lt(elapsed, 5)
  # No group occurs at all (every code beyond a huge G is also valid input).
  expect_identical(lmm_call(d$x, d$y, rep(NA_integer_, 10), big, grid),
                   ref_lmm(d$x, d$y, rep(NA_integer_, 10), 3L, grid))
  # More groups than rows but few enough for the reference, any theta.
  for (p in 0:1) {
    xp <- d$x[, seq_len(p), drop = FALSE]
    codes15 <- c(14L, 14L, 2L, 2L, 9L, 9L, 0L, 0L, 15L, 5L)
    expect_identical(lmm_call(xp, d$y, codes15, 15L, grid),
                     ref_lmm(xp, d$y, codes15, 15L, grid), info = p)
  }
})

test_that("the search starts from theta = 0 and keeps the first of equal points", {
  x <- cbind(1, c(0, 0, 2, 2))
  y <- c(1, 2, 5, 4)
  g <- c(0L, 1L, 0L, 1L)
  base <- lmm_call(x, y, g, 2L, numeric(0))
  expect_identical(names(base), c("ok", "theta", "sigma_e2", "sigma_b2", "beta", "loglik"))
  expect_identical(base[1:4], list(ok = TRUE, theta = 0, sigma_e2 = 0.25, sigma_b2 = 0))
  expect_identical(base$beta, c(1.5, 1.5))
  expect_equal(base$loglik, -2 * (log(2 * pi) + log(0.25) + 1), tolerance = 1e-15)
  # -Inf gives theta = 0 and ties; +Inf and NaN fail with p >= 1.
  expect_identical(lmm_call(x, y, g, 2L, c(-Inf, Inf, NaN, NA)), base)

  set.seed(5)
  d <- lmm_problem(24, 2, rep(0:5, 4), sd_b = 3)
  codes <- rep(0:5, 4)
  one <- lmm_call(d$x, d$y, codes, 6L, log(2))
  expect_identical(one$theta, 2)
  expect_identical(one$sigma_b2, one$sigma_e2 * 2)
  # A repeated value and the value itself reordered give the same point.
  expect_identical(lmm_call(d$x, d$y, codes, 6L, c(log(2), log(2), -50)), one)
  expect_identical(lmm_call(d$x, d$y, codes, 6L, c(-50, log(2), log(2))), one)
  # Codes 1..G with n_groups = G: group 0 is empty, code G is ungrouped.
  shifted <- codes + 1L
  expect_identical(lmm_call(d$x, d$y, shifted, 6L, log(2)),
                   lmm_call(d$x, d$y, ifelse(shifted == 6L, NA, shifted), 6L, log(2)))
  # All codes out of range: every grid point ties with theta = 0.
  out <- lmm_call(d$x, d$y, codes + 6L, 6L, c(-2, 0, 2, Inf))
  expect_identical(out, lmm_call(d$x, d$y, codes + 6L, 6L, numeric(0)))
  expect_identical(out$theta, 0)
})

test_that("degenerate data give the documented results", {
  set.seed(9)
  codes <- rep(0:3, each = 3)
  d <- lmm_problem(12, 0, codes, sd_b = 3)
  # No fixed effects: only the random intercept; +Inf and NaN never win.
  fit <- lmm_call(matrix(0, 12, 0), d$y, codes, 4L, c(Inf, NaN, 0, 1))
  expect_identical(fit$beta, numeric(0))
  expect_true(fit$theta %in% c(1, exp(1)))
  expect_identical(fit, ref_lmm(matrix(0, 12, 0), d$y, codes, 4L, c(Inf, NaN, 0, 1)))

  # An NA response: NaN coefficients, the floored residual form, theta = 0.
  x <- cbind(1, seq_len(12))
  y <- d$y
  y[5] <- NA
  na <- lmm_call(x, y, codes, 4L, c(-1, 0, 1))
  expect_identical(na[c("ok", "theta", "sigma_e2", "sigma_b2")],
                   list(ok = TRUE, theta = 0, sigma_e2 = 1e-12 / 12, sigma_b2 = 0))
  expect_true(all(is.na(na$beta)) && length(na$beta) == 2)
  expect_true(is.finite(na$loglik))

  # An exact fit floors the residual form: here Q = 16 - 2 * 8 = 0 exactly.
  exact <- lmm_call(matrix(1, 4, 1), rep(2, 4), c(0L, 0L, 1L, 1L), 2L, numeric(0))
  expect_identical(exact[c("theta", "sigma_e2", "beta")],
                   list(theta = 0, sigma_e2 = 1e-12 / 4, beta = 2))
})

test_that("models that cannot be fitted give the status list", {
  x <- cbind(1, 1:6)
  y <- c(1, 3, 2, 5, 4, 6)
  g <- c(0L, 0L, 1L, 1L, 2L, 2L)
  cases <- list(
    "y too long" = list(x, c(y, 1), g, 3L),
    "y too short" = list(x, y[-1], g, 3L),
    "group too short" = list(x, y, g[-1], 3L),
    "group too long" = list(x, y, c(g, 0L), 3L),
    "one group" = list(x, y, g, 1L),
    "no groups" = list(x, y, g, 0L),
    "negative groups" = list(x, y, g, -5L),
    "NA groups" = list(x, y, g, NA_integer_),
    "zero column" = list(cbind(x, 0), y, g, 3L),
    "NA in x" = list(cbind(1, c(1:5, NA)), y, g, 3L),
    "NaN in x" = list(cbind(1, c(1:5, NaN)), y, g, 3L),
    "no rows" = list(matrix(0, 0, 1), numeric(0), integer(0), 2L)
  )
  for (name in names(cases)) {
    args <- c(cases[[name]], list(c(-1, 0, 1)))
    expect_identical(do.call(lmm_call, args), status, info = name)
    expect_identical(do.call(ref_lmm, args), status, info = name)
  }
  # No rows and more columns than memory could hold X'X for: still the status
  # list, not an allocation error.
  expect_identical(lmm_call(matrix(0, 0, .Machine$integer.max), numeric(0),
                            integer(0), 2L, 0), status)
})

test_that("argument conversions follow the documented rules", {
  x <- cbind(1, c(0, 0, 2, 2, 1, 3))
  y <- c(1, 2, 5, 4, 3, 7)
  g <- c(0L, 1L, 0L, 1L, 2L, 2L)
  ref <- lmm_call(x, y, g, 3L, c(-1, 1))
  expect_identical(lmm_call(x, y, g + 0.9, 3.7, c(-1L, 1L)), ref)
  expect_identical(lmm_call(x, as.integer(y), g, 3L, c(-1, 1)), ref)
  expect_identical(lmm_call(x, y, g == 1L, 2L, 1), lmm_call(x, y, as.integer(g == 1L), 2L, 1))
  expect_identical(lmm_call(x, y, g, TRUE, 1), status)
  expect_identical(lmm_call(x, y, g, 2.7, 1), lmm_call(x, y, g, 2L, 1))

  expect_error(lmm_call(x, y, g, c(3L, 3L), 1), "Expecting a single value: [extent=2].",
               fixed = TRUE)
  expect_error(lmm_call(x, y, g, integer(0), 1), "Expecting a single value: [extent=0].",
               fixed = TRUE)
  expect_error(lmm_call(x, y, g, "3", 1), not_compatible("character", "integer"), fixed = TRUE)
  expect_error(lmm_call(x, y, letters[1:6], 3L, 1), not_compatible("character", "integer"),
               fixed = TRUE)
  expect_error(lmm_call(x, y, g, 3L, "1"), not_compatible("character", "double"), fixed = TRUE)
  expect_error(lmm_call(x, NULL, g, 3L, 1), not_compatible("NULL", "double"), fixed = TRUE)
  expect_error(lmm_call(y, y, g, 3L, 1), "Not a matrix.", fixed = TRUE)
  # Converted last to first: the error nearest the end wins.
  expect_error(lmm_call(y, "y", list(), 1:2, "v"), not_compatible("character", "double"),
               fixed = TRUE)
  expect_error(lmm_call(y, "y", list(), 1:2, 1), "Expecting a single value: [extent=2].",
               fixed = TRUE)
  expect_identical(lmm_call(x, y, g, 3L, c(-1, 1)), ref)
})

test_that("arguments are read in place and never written", {
  x <- cbind(1, c(0, 0, 2, 2, 1, 3))
  y <- c(1, 2, 5, 4, 3, 7)
  g <- c(0L, 1L, 0L, 1L, 2L, 2L)
  v <- c(-1, 1)
  copies <- lapply(list(x, y, g, v), function(a) a + 0L)
  lmm_call(x, y, g, 3L, v)
  expect_identical(list(x, y, g, v), copies)
})

test_that("the log-likelihood agrees with lme4's ML deviance", {
  skip_if_quick()
  skip_if_not_installed("lme4")
  set.seed(11)
  sizes <- c(2, 5, 9, 3, 7, 4, 6, 8)
  codes <- rep(seq_along(sizes) - 1L, sizes)
  n <- length(codes)
  dat <- data.frame(z = rnorm(n), g = factor(codes))
  dat$y <- 1 + 0.5 * dat$z + rnorm(length(sizes), sd = 2)[codes + 1] + rnorm(n)
  x <- cbind(1, dat$z)
  devfun <- lme4::lmer(y ~ z + (1 | g), data = dat, REML = FALSE, devFunOnly = TRUE)
  for (theta in c(0.25, 1, 4)) {
    fit <- lmm_call(x, dat$y, codes, length(sizes), log(theta))
    expect_identical(fit$theta, theta)
    expect_equal(-2 * fit$loglik, devfun(sqrt(theta)), tolerance = 1e-10, info = theta)
  }
  # At lme4's own optimum the estimates agree too.
  model <- lme4::lmer(y ~ z + (1 | g), data = dat, REML = FALSE)
  theta <- lme4::getME(model, "theta")[[1]]^2
  fit <- lmm_call(x, dat$y, codes, length(sizes), log(theta))
  expect_equal(fit$loglik, as.numeric(logLik(model)), tolerance = 1e-10)
  expect_equal(fit$beta, unname(lme4::fixef(model)), tolerance = 1e-8)
  expect_equal(fit$sigma_e2, sigma(model)^2, tolerance = 1e-8)
})
