# Additive models: one smoothing parameter per penalized term, chosen by
# minimizing GCV over all of them jointly, as mgcv's gam(method = "GCV.Cp")
# does. The search runs in R on p x p quantities (X'X, X'y, y'y and each
# term's penalty block); the fit that is reported is the library's own, one
# native call at exactly the chosen lambdas: the penalty handed to it is
# sum_j lambda_j S_j with lambda = 1.
#
# Why not a search over the ratios of the lambdas, each candidate a native
# grid search over the overall scale: every native call forms X'X afresh (a
# pass over all n rows), and such a search needs tens to hundreds of calls;
# here the data are read twice (X'X once, the final fit once) whatever the
# number of terms. bench/pls_additive.R measures both.

linear_reach <- 8

# The search, from additive_stats(); its `blocks` has one element per
# penalized term: `cols` (its columns of the design) and `s` (its penalty
# block). Returns `rho` (log lambda of each term), the score as the search
# computed it, each term's `end` ("lower", "upper", "linear" or NA), and
# whether the fit is exact and whether Newton's method refined the grid's
# best point; NULL when no grid value gives a fit.
additive_search <- function(stats, x, y, grid, refine) {
  blocks <- stats$blocks
  grid <- sort(unique(grid))
  m <- length(blocks)
  best <- grid_search_joint(stats, grid)
  if (is.null(best)) return(NULL)
  rho <- best$rho
  iterations <- 0L
  finite <- grid[is.finite(grid)]
  lo <- min(finite)
  hi <- max(finite)
  # A response every lambda fits exactly leaves GCV at rounding noise: no
  # refining, no ends (checked on the data only when RSS is about zero).
  exact <- best$rss <= 1e-10 * stats$yy &&
    fits_exactly(x, y, combined_penalty(blocks, exp(best$rho), ncol(x)), 0)
  # Refining, a term may go on beyond the grid's upper end until it has
  # become the polynomial its penalty leaves free: GCV approaches that limit
  # as 1 / lambda, and 8 more in log lambda leave it within about 1e-7 of it.
  top <- hi
  refined <- refine && !exact && hi > lo && all(is.finite(rho))
  if (refined) {
    top <- hi + linear_reach
    newton <- gcv_newton(stats, rho, lo, top)
    rho <- newton$rho
    iterations <- newton$iterations
  }
  ev <- if (all(is.finite(rho))) gcv_eval(stats, rho, order = 1L) else gcv_eval(stats, rho)
  end <- rep(NA_character_, m)
  if (!exact && length(unique(finite)) > 1L) {
    for (j in seq_len(m)) {
      # Beyond the grid GCV can fall by no more than about its slope in
      # log lambda, which is what is left of the term's wiggly part: when
      # that is negligible the term has become the polynomial that its
      # penalty leaves free (a straight line), as mgcv reports it.
      g <- if (is.null(ev$grad)) NA_real_ else ev$grad[j]
      flat <- !is.na(g) && abs(g) <= 1e-7 * ev$v
      # Upward the term may also be stopped by the numerically meaningful
      # range, inside a wide grid.
      stopped <- flat && rho[j] <= hi && is.finite(rho[j]) &&
        !term_meaningful(stats, rho, j, rho[j] + 0.1)
      if ((rho[j] > hi || stopped) && flat) {
        end[j] <- "linear"
      } else if (rho[j] >= top) {
        end[j] <- "upper"
      } else if (is.finite(rho[j]) && rho[j] <= lo) {
        end[j] <- "lower"
      } else if (!flat && !is.na(g) && is.finite(rho[j])) {
        # Held inside the grid by the numerically meaningful range: GCV
        # falls toward a lambda_j at which the matrix is singular.
        out <- if (g > 0) -1 else 1
        beyond <- if (refined) rho[j] + out * 0.1 else {
          nb <- if (out < 0) grid[grid < rho[j]] else grid[grid > rho[j]]
          if (length(nb)) nb[if (out < 0) length(nb) else 1L] else NA_real_
        }
        if (!is.na(beyond) && !term_meaningful(stats, rho, j, beyond)) {
          end[j] <- if (out < 0) "lower" else "upper"
        }
      }
    }
  }
  list(rho = rho, gcv = ev$v, rss = ev$rss, edf = ev$edf, end = end, exact = exact,
       refined = refined, iterations = iterations, grid_cycles = best$cycles)
}

# Whether X'X + sum_k lambda_k S_k is numerically meaningful with term j's
# log lambda at g, the others at rho.
term_meaningful <- function(stats, rho, j, g) {
  rho[j] <- g
  a <- stats$xtx + combined_penalty(stats$blocks, exp(rho), stats$p)
  pls_condition(a, 0, -Inf) <= pls_condition_limit()
}

# What every evaluation needs: X'X, X'y and y'y (the response centred when
# an unpenalized column is constant, which changes neither RSS nor edf but
# keeps y'y - 2 b'beta + beta'X'X beta from cancelling when the mean is
# large), and the penalty blocks.
additive_stats <- function(x, y, blocks, xtx = crossprod(x)) {
  penalized <- unlist(lapply(blocks, `[[`, "cols"))
  free <- setdiff(seq_len(ncol(x)), penalized)
  constant <- any(vapply(free, function(j) {
    v <- x[, j]
    v[1L] != 0 && all(v == v[1L])
  }, NA))
  if (constant) y <- y - mean(y)
  list(xtx = xtx, xty = drop(crossprod(x, y)), yy = sum(y^2), n = nrow(x),
       p = ncol(x), blocks = blocks)
}

# sum_j lambda_j S_j as a p x p matrix.
combined_penalty <- function(blocks, lambda, p) {
  s <- matrix(0, p, p)
  for (j in seq_along(blocks)) {
    cols <- blocks[[j]]$cols
    s[cols, cols] <- s[cols, cols] + lambda[j] * blocks[[j]]$s
  }
  s
}

# GCV at log lambdas `rho`, with its gradient (order 1) and Hessian
# (order 2) in rho. With M = (X'X + sum lambda_j S_j)^-1, F = M X'X,
# P_j = lambda_j M S_j: d beta / d rho_j = -P_j beta, d edf / d rho_j =
# -tr(P_j F), and the second derivatives follow (see gcv_newton()).
gcv_eval <- function(stats, rho, order = 0L) {
  blocks <- stats$blocks
  lambda <- exp(rho)
  a <- stats$xtx + combined_penalty(blocks, lambda, stats$p)
  r <- tryCatch(chol(a), error = function(e) NULL)
  if (is.null(r) || !additive_meaningful(r, a)) return(list(v = Inf, ok = FALSE))
  m_inv <- chol2inv(r)
  beta <- drop(m_inv %*% stats$xty)
  xtx_beta <- drop(stats$xtx %*% beta)
  rss <- stats$yy - 2 * sum(stats$xty * beta) + sum(beta * xtx_beta)
  f <- m_inv %*% stats$xtx
  edf <- sum(diag(f))
  n <- stats$n
  d <- n - edf
  v <- if (d > 0) n * rss / d^2 else Inf
  out <- list(v = v, rss = rss, edf = edf, ok = d > 0)
  if (order < 1L || !(d > 0)) return(out)
  k <- length(blocks)
  resid_grad <- xtx_beta - stats$xty
  p_j <- lapply(seq_len(k), function(j) {
    cols <- blocks[[j]]$cols
    m_inv[, cols, drop = FALSE] %*% (lambda[j] * blocks[[j]]$s)
  })
  beta_j <- lapply(seq_len(k), function(j) -drop(p_j[[j]] %*% beta[blocks[[j]]$cols]))
  rss_j <- vapply(beta_j, function(b) 2 * sum(resid_grad * b), 0)
  edf_j <- vapply(seq_len(k), function(j) {
    -sum(p_j[[j]] * t(f[blocks[[j]]$cols, , drop = FALSE]))
  }, 0)
  out$grad <- n * rss_j / d^2 + 2 * n * rss * edf_j / d^3
  if (order < 2L) return(out)
  q_j <- lapply(seq_len(k), function(j) p_j[[j]] %*% f[blocks[[j]]$cols, , drop = FALSE])
  h <- matrix(0, k, k)
  for (j in seq_len(k)) {
    for (l in seq_len(j)) {
      cj <- blocks[[j]]$cols
      cl <- blocks[[l]]$cols
      b_jl <- -drop(p_j[[l]] %*% beta_j[[j]][cl]) - drop(p_j[[j]] %*% beta_j[[l]][cj])
      if (j == l) b_jl <- b_jl + beta_j[[j]]
      rss_jl <- 2 * sum(beta_j[[l]] * drop(stats$xtx %*% beta_j[[j]])) + 2 * sum(resid_grad * b_jl)
      edf_jl <- sum(p_j[[l]] * t(q_j[[j]][cl, , drop = FALSE])) +
        sum(p_j[[j]] * t(q_j[[l]][cj, , drop = FALSE]))
      if (j == l) edf_jl <- edf_jl + edf_j[j]
      h[j, l] <- h[l, j] <- n * rss_jl / d^2 + 2 * n * (rss_j[j] * edf_j[l] + rss_j[l] * edf_j[j]) / d^3 +
        2 * n * rss * edf_jl / d^3 + 6 * n * rss * edf_j[j] * edf_j[l] / d^4
    }
  }
  out$hess <- h
  out
}

# Whether X'X + sum_j lambda_j S_j (`a`, with Cholesky factor `r`) is
# numerically meaningful by pls_sound_grid()'s criterion: its condition
# scaled to unit diagonal, from the factor with its columns scaled (the
# factor of the scaled matrix), at most pls_condition_limit().
additive_meaningful <- function(r, a) {
  d <- diag(a)
  if (!all(d > 0)) return(FALSE)
  rc <- rcond(r * rep(1 / sqrt(d), each = nrow(r)), triangular = TRUE)
  rc > 0 && 1 / rc^2 <= pls_condition_limit()
}

# GCV along a grid of lambda for X'X + fixed + lambda S (fixed and S p x p),
# all grid values from one eigen decomposition: with B = X'X + fixed +
# lambda_0 S = R'R (lambda_0 the smallest grid value) and R^-T S R^-1 =
# U D U', X'X + fixed + lambda S = R'U (I + (lambda - lambda_0) D) U'R, so
# beta, RSS and edf cost O(p^2) per grid value. NULL when B is not positive
# definite.
gcv_scan <- function(stats, fixed, s, grid) {
  lambda <- exp(grid)
  lambda0 <- lambda[1L]
  b <- stats$xtx + fixed + lambda0 * s
  r <- tryCatch(chol(b), error = function(e) NULL)
  if (is.null(r)) return(NULL)
  ri <- backsolve(r, diag(stats$p))
  w <- crossprod(ri, s %*% ri)
  e <- eigen((w + t(w)) / 2, symmetric = TRUE)
  u <- ri %*% e$vectors
  dv <- pmax(e$values, 0)
  cvec <- drop(crossprod(u, stats$xty))
  g <- crossprod(u, stats$xtx %*% u)
  shrink <- 1 / (1 + outer(lambda - lambda0, dv))
  edf <- drop(shrink %*% diag(g))
  wc <- shrink * rep(cvec, each = length(lambda))
  rss <- stats$yy - 2 * drop(wc %*% cvec) + rowSums((wc %*% g) * wc)
  n <- stats$n
  v <- ifelse(n - edf > 0, n * rss / (n - edf)^2, Inf)
  list(v = v, rss = rss)
}

# GCV along the grid for the terms `j` (one term, or all of them sharing a
# lambda), the others held at `rho`: from one eigen decomposition, or value
# by value when that cannot be had.
gcv_scan_terms <- function(stats, full, rho, j, grid) {
  p <- stats$p
  fixed <- matrix(0, p, p)
  for (k in setdiff(seq_along(full), j)) fixed <- fixed + exp(rho[k]) * full[[k]]
  s <- Reduce(`+`, full[j])
  out <- gcv_scan(stats, fixed, s, grid)
  if (is.null(out)) out <- gcv_scan_direct(stats, rho, j, grid)
  out$v[!is.finite(out$v)] <- Inf
  # Values at which the matrix is numerically singular are no candidates
  # (the sweep would score them from rounding).
  base <- stats$xtx + fixed
  limit <- pls_condition_limit()
  ok <- meaningful_run(function(i) pls_condition(base, s, grid[i]) <= limit, length(grid))
  out$v[!ok] <- Inf
  out
}

gcv_scan_direct <- function(stats, rho, j, grid) {
  evals <- lapply(grid, function(g) {
    rho[j] <- g
    gcv_eval(stats, rho)
  })
  list(v = vapply(evals, `[[`, 0, "v"),
       rss = vapply(evals, function(e) if (is.null(e$rss)) NA_real_ else e$rss, 0))
}

# The joint grid search: from the best shared lambda, each term's lambda in
# turn over the grid with the others held, until a round moves none.
# Returns NULL when no grid value gives a fit.
grid_search_joint <- function(stats, grid) {
  blocks <- stats$blocks
  m <- length(blocks)
  p <- stats$p
  full <- lapply(blocks, function(b) {
    s <- matrix(0, p, p)
    s[b$cols, b$cols] <- b$s
    s
  })
  shared <- gcv_scan_terms(stats, full, rep(0, m), seq_len(m), grid)
  i <- which.min(shared$v)
  if (!length(i) || !is.finite(shared$v[i])) return(NULL)
  at <- rep(i, m)
  v <- shared$v[i]
  rss <- shared$rss[i]
  cycles <- 0L
  repeat {
    moved <- FALSE
    cycles <- cycles + 1L
    for (j in seq_len(m)) {
      sc <- gcv_scan_terms(stats, full, grid[at], j, grid)
      best <- which.min(sc$v)
      # Strictly better than staying, beyond rounding.
      if (length(best) && best != at[j] && sc$v[best] < sc$v[at[j]] * (1 - 1e-12)) {
        at[j] <- best
        v <- sc$v[best]
        rss <- sc$rss[best]
        moved <- TRUE
      }
    }
    if (!moved || cycles >= 50L) break
  }
  list(rho = grid[at], v = v, rss = rss, cycles = cycles)
}

# Newton's method on GCV in log lambda within [lo, hi] for each term: a term
# at a bound whose gradient points outwards is held there; the Hessian is
# made positive definite through its eigenvalues; steps are halved until
# GCV falls. Stops when the gradient vanishes to rounding or no step helps.
gcv_newton <- function(stats, rho, lo, hi, tol = 1e-10, max_iter = 200L) {
  ev <- gcv_eval(stats, rho, order = 2L)
  iter <- 0L
  while (iter < max_iter) {
    iter <- iter + 1L
    g <- ev$grad
    held <- (rho >= hi & g < 0) | (rho <= lo & g > 0)
    f <- which(!held)
    if (!length(f) || max(abs(g[f])) <= tol * ev$v) break
    e <- eigen(ev$hess[f, f, drop = FALSE], symmetric = TRUE)
    vals <- abs(e$values)
    vals <- pmax(vals, max(vals) * 1e-8, 1e-12 * ev$v)
    step <- -drop(e$vectors %*% (crossprod(e$vectors, g[f]) / vals))
    if (max(abs(step)) > 4) step <- step * 4 / max(abs(step))
    t <- 1
    accepted <- FALSE
    while (t > 1e-10) {
      trial <- rho
      trial[f] <- pmin(pmax(rho[f] + t * step, lo), hi)
      tv <- gcv_eval(stats, trial, order = 2L)
      if (isTRUE(tv$ok) && tv$v <= ev$v) {
        accepted <- TRUE
        break
      }
      t <- t / 2
    }
    if (!accepted) break
    moved <- max(abs(trial - rho))
    improved <- ev$v - tv$v
    rho <- trial
    ev <- tv
    if (moved < 1e-9 || improved <= 1e-15 * ev$v && moved < 1e-6) break
  }
  list(rho = rho, iterations = iter, v = ev$v)
}

# The optimize stage of several penalized terms (between pls_prepare() and
# pls_build()): the joint search on prep$stats, then the library's fit at
# the chosen lambdas (one native call with the penalty sum_j lambda_j S_j
# at lambda = 1). Returns what pls_optimize() returns, with the combined
# `penalty`, the fields only such fits have (`terms`: each term's
# `lambdas` and `lambda_end`, and `refined`), and for a term at an end of
# the grid the term, its log lambda and the meaningful range on that side.
pls_additive_optimize <- function(prep) {
  x <- prep$x_fit
  target <- prep$target
  stats <- prep$stats
  blocks <- stats$blocks
  labels <- vapply(blocks, `[[`, "", "label")
  found <- additive_search(stats, x, target, prep$log_lambda, prep$refine)
  exact <- FALSE
  lambdas <- stats::setNames(rep(NA_real_, length(blocks)), labels)
  ends <- stats::setNames(rep(NA_character_, length(blocks)), labels)
  calls <- 0L
  combined <- prep$penalty
  if (!is.null(found)) {
    lambdas[] <- exp(found$rho)
    ends[] <- found$end
    combined <- combined_penalty(blocks, lambdas, ncol(x))
    dimnames(combined) <- dimnames(prep$penalty)
    fit <- pls_search(x, target, combined, 0, prep$costs)
    calls <- attr(fit, "calls")
    attr(fit, "calls") <- NULL
    exact <- isTRUE(fit$ok) && found$exact && fits_exactly(x, target, combined, fit$rss)
  } else {
    fit <- list(ok = FALSE)
  }
  if (isTRUE(fit$ok)) fit$beta <- fit$beta * prep$col
  if (!is.null(prep$sound$note) && !exact) warning(prep$sound$note, call. = FALSE)
  if (exact) ends[] <- NA_character_
  refined <- !is.null(found) && found$refined && !exact
  at <- which(ends %in% c("lower", "upper"))[1L]
  at_end <- if (is.na(at)) NA_character_ else ends[[at]]
  end_sound <- NULL
  end_log_lambda <- NA_real_
  if (!is.na(at)) {
    # Where the meaningful range ends for that term, the others held.
    end_log_lambda <- found$rho[at]
    p <- ncol(x)
    full <- matrix(0, p, p)
    full[blocks[[at]]$cols, blocks[[at]]$cols] <- blocks[[at]]$s
    fixed <- combined_penalty(blocks, replace(lambdas, at, 0), p)
    end_sound <- pls_end_limit(list(xtx = stats$xtx, left_out = numeric(), lower = NA_real_,
                                    upper = NA_real_),
                               at_end, end_log_lambda, full, fixed = fixed)
  }
  list(fit = fit, bracket = c(NA_real_, NA_real_), calls = calls, exact = exact,
       at_end = at_end, sound = prep$sound, penalty = combined,
       terms = list(lambdas = lambdas, lambda_end = ends, refined = refined),
       end_log_lambda = end_log_lambda, end_sound = end_sound,
       end_term = if (is.na(at)) NULL else labels[at])
}
