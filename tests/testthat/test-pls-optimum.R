# The search for lambda: the grid, its refinement to the continuous optimum,
# long grids in several native calls, and the reasons of failed fits.

test_that("the refined lambda is the continuous GCV optimum, to 1e-8 of its score", {
  skip_if_not_installed("MASS")
  mcycle <- MASS::mcycle
  cases <- list(
    "mcycle, nseg 20" = list(data = mcycle, y = "accel", v = "times", args = list(nseg = 20)),
    "mcycle, nseg 35, third differences" =
      list(data = mcycle, y = "accel", v = "times", args = list(nseg = 35, diff_order = 3)),
    "cars, nseg 8" = list(data = cars, y = "dist", v = "speed", args = list(nseg = 8)),
    "faithful, nseg 12, quadratic" =
      list(data = faithful, y = "waiting", v = "eruptions", args = list(nseg = 12, degree = 2))
  )
  for (name in names(cases)) {
    k <- cases[[name]]
    f <- as.formula(sprintf("%s ~ pspline_basis(%s, %s)", k$y, k$v,
                            paste(names(k$args), unlist(k$args), sep = " = ", collapse = ", ")))
    fit <- pls_gcv(f, data = k$data)
    grid_fit <- pls_gcv(f, data = k$data, refine = FALSE)
    d <- do.call(pspline_design, c(list(k$data[[k$v]]), k$args))
    y <- k$data[[k$y]]
    step <- 0.25
    g0 <- log(grid_fit$lambda)
    best <- gcv_minimum(d$x, y, d$s, g0 - step, g0 + step)
    expect_equal(fit$gcv, best$gcv, tolerance = 1e-8, info = name)
    expect_lte(fit$gcv, grid_fit$gcv)
    expect_lt(abs(log(fit$lambda) - best$log_lambda), 1e-5)
    expect_true(fit$bracket[1] <= log(fit$lambda) && log(fit$lambda) <= fit$bracket[2])
    expect_lte(diff(fit$bracket), 2e-6 + 1e-12)
    # The reported fit is the fit at the reported lambda.
    direct <- pls_direct(d$x, y, d$s, fit$lambda)
    expect_equal(unname(coef(fit)), direct$beta, tolerance = 1e-8, info = name)
    expect_equal(fit$rss, direct$rss, tolerance = 1e-10, info = name)
    expect_equal(fit$edf, direct$edf, tolerance = 1e-10, info = name)
    expect_equal(fit$gcv, direct$gcv, tolerance = 1e-10, info = name)
    expect_true(fit$refine)
    expect_false(grid_fit$refine)
    expect_true(is.na(fit$at_end))
  }
  # The figure quoted for mcycle: the grid's 563.09 against the optimum's 562.97.
  fit <- pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = mcycle)
  expect_equal(round(fit$gcv, 2), 562.97)
})

test_that("the unrefined fit is the native search of the grid, and the grid's best point", {
  set.seed(3)
  t <- sort(runif(80))
  y <- sin(7 * t) + rnorm(80, sd = 0.3)
  d <- pspline_design(t, nseg = 15)
  grid <- c(4, -3, 0.5, 2, -1, 0.5)
  fit <- pls_gcv(d$x, y, penalty = d$s, log_lambda = grid, refine = FALSE)
  expect_identical(unclass(fit)[c("ok", "lambda", "gcv", "beta", "rss", "edf")],
                   pls_call(d$x, y, d$s, grid))
  scores <- vapply(grid, function(g) pls_direct(d$x, y, d$s, exp(g))$gcv, 0)
  expect_equal(fit$lambda, exp(grid[which.min(scores)]))
  expect_identical(fit$calls, 1L)
  expect_true(all(is.na(fit$bracket)))
  # Refinement with the same unsorted grid reaches the optimum between the
  # best point's neighbours.
  refined <- pls_gcv(d$x, y, penalty = d$s, log_lambda = grid)
  g0 <- log(fit$lambda)
  best <- gcv_minimum(d$x, y, d$s, max(grid[grid < g0]), min(grid[grid > g0]))
  expect_equal(refined$gcv, best$gcv, tolerance = 1e-8)
  expect_gt(refined$calls, 1L)
})

test_that("an optimum at an end of the grid is warned about and printed", {
  skip_if_not_installed("MASS")
  mcycle <- MASS::mcycle
  # The optimum lies near log lambda = -0.44.
  cases <- list(upper = c(-5, -4, -3), lower = c(1, 2, 3))
  for (end in names(cases)) {
    for (refine in c(TRUE, FALSE)) {
      expect_warning(fit <- pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = mcycle,
                                    log_lambda = cases[[end]], refine = refine),
                     sprintf("optimum lies at the %s end of the log_lambda grid", end))
      expect_identical(fit$at_end, end)
      expect_equal(log(fit$lambda), if (end == "upper") -3 else 1, tolerance = 1e-12)
      expect_output(print(fit), sprintf("lambda lies at the %s end of the grid", end))
    }
  }
  # One finite grid value: nothing to refine between, and no end to speak of.
  expect_silent(one <- pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = mcycle,
                               log_lambda = 1))
  expect_identical(one$lambda, exp(1))
  expect_output(print(one), "no neighbouring grid values to refine between")
  # lambda = 0 is the end of lambda's range, not of the grid.
  x <- cbind(1, 1:8)
  expect_silent(zero <- pls_gcv(x, c(1, 3, 2, 5, 4, 6, 8, 7), penalty = diag(c(0, 1)),
                                log_lambda = c(-Inf, 5, 6)))
  expect_identical(zero$lambda, 0)
  expect_output(print(pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = mcycle)),
                "GCV optimum, refined to within 1e-6")
  expect_output(print(pls_gcv(accel ~ pspline_basis(times, nseg = 20), data = mcycle,
                              refine = FALSE)),
                "grid search, not refined")
})

test_that("a long grid searched in several native calls gives the one call's result", {
  skip_if_not_installed("MASS")
  d <- pspline_design(MASS::mcycle$times, nseg = 20)
  y <- MASS::mcycle$accel
  search <- velquor:::pls_search
  slow <- list(fixed = 0, item = 0.01)  # 25 grid values per call
  set.seed(8)
  grids <- list(
    "1000 values" = seq(-10, 10, length.out = 1000),
    "shuffled, duplicates, infinities" =
      sample(c(seq(-6, 6, by = 0.05), rep(0.3, 20), -Inf, Inf, Inf, 1000)),
    "no value fits at first" = c(rep(Inf, 60), seq(-2, 2, by = 0.1))
  )
  for (name in names(grids)) {
    g <- grids[[name]]
    chunked <- search(d$x, y, d$s, g, slow)
    expect_gt(attr(chunked, "calls"), 2L)
    attr(chunked, "calls") <- NULL
    expect_identical(chunked, pls_call(d$x, y, d$s, g), info = name)
  }
  # Ties: a zero penalty scores every lambda alike, and the first value wins
  # across calls as within one.
  zero <- matrix(0, ncol(d$x), ncol(d$x))
  g <- seq(5, -5, length.out = 200)
  tied <- search(d$x, y, zero, g, slow)
  attr(tied, "calls") <- NULL
  expect_identical(tied, pls_call(d$x, y, zero, g))
  expect_identical(tied$lambda, exp(5))
  # Nothing fits: the status list, as from one call.
  nothing <- search(d$x, y, d$s, rep(Inf, 100), slow)
  attr(nothing, "calls") <- NULL
  expect_identical(nothing, list(ok = FALSE))
  # The default costs keep small problems in one call.
  expect_identical(attr(search(d$x, y, d$s, seq(-10, 10, length.out = 1000),
                               velquor:::pls_costs(nrow(d$x), ncol(d$x))), "calls"), 1L)
})

test_that("chunks are sized to about a quarter of a second on big data", {
  costs <- velquor:::pls_costs(1e6, 40)
  chunks <- velquor:::chunk_indices(1000, costs$item, max(0.25 - costs$fixed, 3 * costs$fixed))
  expect_gt(length(chunks), 3L)
  expect_identical(unlist(chunks), 1:1000)
  costs <- velquor:::pls_costs(1e5, 40)
  seconds <- costs$fixed + lengths(velquor:::chunk_indices(1000, costs$item, 0.25 - costs$fixed)) *
    costs$item
  expect_true(all(seconds <= 0.25 + 1e-12))
})

test_that("fits that cannot be made say why", {
  x <- cbind(1, 1:6)
  y <- c(1, 3, 2, 5, 4, 6)
  cases <- list(
    list(quote(pls_gcv(cbind(1, 1:6, 2 * (1:6)), y, penalty = diag(3), log_lambda = -Inf)),
         "design not of full rank (lambda = 0 only)"),
    list(quote(pls_gcv(cbind(1, 1:6, 2 * (1:6)), y, penalty = matrix(0, 3, 3),
                       log_lambda = c(0, 1))),
         "no grid value gave a fit (X'X + lambda S not positive definite at any)"),
    list(quote(pls_gcv(diag(3), c(1, 2, 3), penalty = matrix(0, 3, 3),
                       log_lambda = c(-0.5, log(0.9)))),
         "no grid value gave a fit (edf reaches the 3 observations at every one)"),
    list(quote(pls_gcv(x, y, penalty = diag(2), log_lambda = Inf)),
         "no grid value gave a fit (every lambda is infinite)"),
    list(quote(pls_gcv(x * 1e160, y, penalty = diag(2), log_lambda = 0)),
         "X'X not finite (overflow or scaling)"),
    list(quote(pls_gcv(x[0, , drop = FALSE], y[0], penalty = diag(2), log_lambda = 0)),
         "no observations")
  )
  for (case in cases) {
    fit <- eval(case[[1]])
    expect_false(fit$ok)
    expect_identical(fit$reason, case[[2]], info = deparse(case[[1]]))
    expect_output(print(fit), paste0("model could not be fitted\n  reason: ", case[[2]]),
                  fixed = TRUE)
    expect_error(predict(fit), "could not be fitted", fixed = TRUE)
    expect_identical(unname(coef(fit)), rep(NA_real_, ncol(eval(case[[1]][[2]]))))
  }
})

test_that("argument checks name the argument", {
  x <- cbind(1, 1:6)
  y <- c(1, 3, 2, 5, 4, 6)
  with_inf <- diag(2)
  with_inf[2, 2] <- Inf
  cases <- list(
    list(quote(pls_gcv(x, y, penalty = with_inf)), "`penalty` must have finite entries, not Inf at [2, 2]"),
    list(quote(pls_gcv(x, y, penalty = -with_inf)), "`penalty` must have finite entries, not -Inf at [2, 2]"),
    list(quote(pls_gcv(x, y, penalty = diag(c(1, NA)))), "`penalty` must not contain missing values"),
    list(quote(pls_gcv(x, y, penalty = diag(2), refine = NA)), "`refine` must be TRUE or FALSE"),
    list(quote(pls_gcv(x, y, penalty = diag(2), refine = "yes")), "`refine` must be TRUE or FALSE"),
    list(quote(pls_gcv(replace(x, 3, Inf), y, penalty = diag(2))), "`x` has non-finite values"),
    list(quote(pls_gcv(x, replace(y, 2, -Inf), penalty = diag(2))), "`y` has non-finite values"),
    list(quote(pls_gcv(dist ~ pspline_basis(speed), data = cars, penalty = replace(matrix(0, 23, 23), 40, Inf))),
         "`penalty` must have finite entries"),
    list(quote(pspline_basis(1:10, boundary = c(1, Inf))), "`boundary` must be two finite"),
    list(quote(pspline_basis(1:10, nseg = 0)), "`nseg` must be a whole number")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("a response every lambda fits exactly gets no grid-end warning, and says lambda is arbitrary", {
  d <- data.frame(x = c(1:20, 2.5), z = rep(1:3, 7))
  full <- pspline_basis(d$x, nseg = 5, intercept = TRUE)
  cases <- list(
    list(quote(pls_gcv(y ~ pspline_basis(x, nseg = 5), data = d)), 0),
    list(quote(pls_gcv(y ~ pspline_basis(x, nseg = 5), data = d)), 5),
    list(quote(pls_gcv(y ~ pspline_basis(x, nseg = 5), data = d)), 1e6),
    list(quote(pls_gcv(y ~ pspline_basis(x, nseg = 5), data = d)), 3 - 2 * d$x),
    list(quote(pls_gcv(y ~ z + pspline_basis(x, nseg = 5), data = d)), 3 + d$z - 2 * d$x),
    list(quote(pls_gcv(y ~ pspline_basis(x, nseg = 5), data = d, log_lambda = c(5, 6))), 4),
    list(quote(pls_gcv(full, d$y)), -2),
    list(quote(pls_gcv(full, d$y, log_lambda = c(-20, 40), refine = FALSE)), 7))
  for (case in cases) {
    d$y <- rep_len(case[[2]], nrow(d))
    info <- paste(deparse(case[[1]]), toString(head(d$y, 3)))
    expect_silent(fit <- eval(case[[1]]))
    expect_true(fit$exact, info = info)
    expect_true(is.na(fit$at_end), info = info)
    expect_equal(unname(fitted(fit)), d$y, tolerance = 1e-10, info = info)
    expect_true(fit$gcv <= 1e-20 * max(1, mean(d$y^2)), info = info)
    expect_output(print(fit), "arbitrary: the fit is exact (RSS = 0) at every lambda", fixed = TRUE)
  }
  # A response fitted exactly by small lambdas only, or nearly exactly by
  # all, is an ordinary fit: its optimum at the lower end is warned about.
  d$y <- d$x^3
  expect_warning(fit <- pls_gcv(y ~ pspline_basis(x, nseg = 20, degree = 3), data = d),
                 "lower end of the log_lambda grid")
  expect_false(fit$exact)
  # (GCV falls beyond the grid's upper end: an orthogonal evaluation gives
  # 6.01224e-13 at the end and 6.01220e-13 at log lambda 14.)
  d$y <- 5 + 1e-6 * sin(d$x)
  expect_warning(fit <- pls_gcv(y ~ pspline_basis(x, nseg = 5), data = d),
                 "upper end of the log_lambda grid")
  expect_false(fit$exact)
})

test_that("Newton's refinement reaches GCV's minimum to 1e-10 of its score in two native calls", {
  skip_if_not_installed("MASS")
  # GCV from the SVD of the design: X = U D V', the penalty in those
  # coordinates W E W', so that the hat matrix's eigenvalues are
  # 1 / (1 + lambda e).
  svd_gcv <- function(x, y, s) {
    sv <- svd(x)
    b <- t(sv$v / rep(sv$d, each = nrow(sv$v))) %*% s %*% (sv$v / rep(sv$d, each = nrow(sv$v)))
    e <- eigen((b + t(b)) / 2, symmetric = TRUE)
    e_val <- pmax(e$values, 0)
    uy <- drop(crossprod(sv$u, y))
    c2 <- drop(crossprod(e$vectors, uy))^2
    outside <- sum(y^2) - sum(uy^2)
    n <- nrow(x)
    function(g) {
      shrink <- exp(g) * e_val / (1 + exp(g) * e_val)
      n * (outside + sum(shrink^2 * c2)) / (n - sum(1 / (1 + exp(g) * e_val)))^2
    }
  }
  set.seed(11)
  t <- runif(2000)
  synthetic <- data.frame(t = t, y = sin(2 * pi * t) + rnorm(2000, sd = 0.3))
  cases <- list(
    list(data = MASS::mcycle, f = accel ~ pspline_basis(times, nseg = 20), v = "times",
         y = "accel", args = list(nseg = 20)),
    list(data = synthetic, f = y ~ pspline_basis(t, nseg = 37), v = "t", y = "y",
         args = list(nseg = 37)),
    list(data = synthetic, f = y ~ pspline_basis(t, nseg = 12, diff_order = 3), v = "t",
         y = "y", args = list(nseg = 12, diff_order = 3)))
  for (k in cases) {
    fit <- pls_gcv(k$f, data = k$data)
    d <- do.call(pspline_design, c(list(k$data[[k$v]]), k$args))
    gcv <- svd_gcv(d$x, k$data[[k$y]], d$s)
    g0 <- log(pls_gcv(k$f, data = k$data, refine = FALSE)$lambda)
    best <- optimize(gcv, c(g0 - 0.25, g0 + 0.25), tol = 1e-10)
    info <- deparse(k$f)
    expect_lt(abs(fit$gcv / best$objective - 1), 1e-10, label = info)
    expect_lt(abs(log(fit$lambda) - best$minimum), 1e-5, label = info)
    expect_identical(fit$calls, 2L)
  }
})
