test_that("each entry is what the single-model routine returns for its pair", {
  set.seed(31)
  xs <- list()
  ys <- list()
  for (i in 1:120) {
    n <- sample(1:12, 1)
    p <- sample(0:3, 1)
    x <- matrix(rnorm(n * p), n, p)
    y <- rnorm(n)
    kind <- sample(c("sound", "null_x", "null_y", "short_y", "collinear",
                     "integer", "logical", "matrix_y"), 1)
    switch(kind,
      null_x = x <- NULL,
      null_y = y <- NULL,
      short_y = y <- y[-1],
      collinear = if (p > 0) x <- cbind(x, x[, 1]),
      integer = x <- matrix(sample(-3:3, n * p, TRUE), n, p),
      logical = x <- matrix(runif(n * p) < 0.5, n, p),
      matrix_y = y <- matrix(y, ncol = 1))
    xs[i] <- list(x)
    ys[i] <- list(y)
  }
  res <- batch_call(xs, ys)
  expect_length(res, length(xs))
  expect_null(names(res))
  for (i in seq_along(xs)) {
    single <- if (is.null(xs[[i]]) || is.null(ys[[i]])) NULL else ols_call(xs[[i]], ys[[i]])
    expect_identical(res[[i]], single, info = paste("pair", i))
  }
  expect_true(sum(vapply(res, function(r) isTRUE(r$ok), NA)) > 10)
})

test_that("batch outcomes follow the documented table of cases", {
  x <- cbind(1, c(0, 0, 2, 2))
  y <- c(1, 2, 5, 4)
  fit <- ols_call(x, y)
  cases <- list(
    "two empty lists" = list(list(), list(), list()),
    "NULL and NULL" = list(NULL, NULL, list()),
    "NULL and a list" = list(NULL, list(y), status),
    "lengths 3 and 2" = list(list(x, x, x), list(y, y), status),
    "NULL response in the middle" = list(list(x, x, x), list(y, NULL, y), list(fit, NULL, fit)),
    "NULL design beside a character response" = list(list(NULL), list("a"), list(NULL)),
    "logical response" = list(list(x), list(c(TRUE, FALSE, TRUE, TRUE)),
                              list(ols_call(x, c(1, 0, 1, 1)))),
    "p + 1 rows" = list(list(x[1:3, ]), list(y[1:3]), list(status)),
    "short response" = list(list(x, x), list(y[-1], y), list(status, fit)),
    "names dropped" = list(list(a = x), list(b = y), list(fit)),
    "data frames as lists" = list(data.frame(a = 1:2)[0], data.frame(b = 1:2)[0], list())
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(batch_call(case[[1]], case[[2]]), case[[3]], info = name)
  }
})

test_that("an unreadable element ends the whole call with its error", {
  x <- cbind(1, 1:4)
  y <- c(1, 3, 2, 5)
  errors <- list(
    list(list(x, 1:4), list(y, y), "Not a matrix."),
    list(list(x, array(1, c(4, 1, 1))), list(y, y), "Not a matrix."),
    list(list(letters), list(y), not_compatible("character", "double")),
    list(list(data.frame(a = 1:4)), list(y), not_compatible("list", "double")),
    list(list(x), list(list(1, 2, 3, 4)), not_compatible("list", "double")),
    # The design's type is checked before the response's.
    list(list("a"), list(sum), not_compatible("character", "double"))
  )
  for (case in errors) {
    expect_error(batch_call(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  }
  # The next call behaves as if the failed one had not happened.
  expect_identical(batch_call(list(x), list(y)), list(ols_call(x, y)))
})

test_that("non-list arguments go through as.list without being evaluated", {
  ran <- FALSE
  assign("velquor_test_probe", function() ran <<- TRUE, envir = globalenv())
  on.exit(rm("velquor_test_probe", envir = globalenv()))
  probe <- quote(velquor_test_probe())
  # A call object is a value here: as.list turns it into a list of its parts.
  expect_identical(batch_call(probe, list(NULL)), list(NULL))
  expect_identical(batch_call(list(NULL), probe), list(NULL))
  expect_false(ran)
  # A symbol is not looked up as a variable: it becomes a list of itself,
  # whose element is no numeric matrix.
  velquor_test_symbol <- cbind(1, 1:4)
  expect_error(batch_call(quote(velquor_test_symbol), list(1:4)),
               not_compatible("symbol", "double"), fixed = TRUE)
  # A numeric vector becomes a list of its elements.
  expect_identical(batch_call(list(NULL, NULL), 1:2), list(NULL, NULL))
  expect_identical(batch_call(list(NULL), c(a = 1)), list(NULL))
  as_list_fails <- structure(1, class = "velquor_as_list_fails")
  registerS3method("as.list", "velquor_as_list_fails",
                   function(x, ...) stop("as.list refused"), envir = globalenv())
  expect_error(batch_call(list(), as_list_fails), "as.list refused", fixed = TRUE)
})

test_that("arguments and their elements are never written", {
  x <- cbind(1, c(0, 0, 2, 2))
  xi <- matrix(c(1L, 1L, 1L, 1L, 0L, 0L, 2L, 2L), 4)
  y <- c(1, 2, 5, 4)
  xs <- list(x, xi)
  ys <- list(y, y)
  copies <- lapply(list(xs, ys), function(l) unserialize(serialize(l, NULL)))
  batch_call(xs, ys)
  expect_identical(list(xs, ys), copies)
})

test_that("a model of a batch has the coefficients it has as a single fit", {
  # Longley's design is ill-conditioned: a solve through X'X alone is 5e-8
  # from lm(); the refined solve of a single fit is as accurate as lm's QR.
  half <- rep(1:2, each = 8)
  f <- Employed ~ GNP + Population + Year
  batch <- coef(ols_fit_batch(f, data = longley, group = half))
  for (k in 1:2) {
    rows <- longley[half == k, ]
    ref <- coef(lm(f, data = rows))
    expect_lt(max(abs(batch[k, ] - ref) / abs(ref)), 1e-10)
    expect_identical(batch[k, ], coef(ols_fit(f, data = rows)))
  }
})
