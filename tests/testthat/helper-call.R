# Direct calls of the registered entry points, the library's whole interface.
ols_call <- function(x, y) .Call("_velquor_ols_fit_cpp", x, y, PACKAGE = "velquor")
batch_call <- function(x_list, y_list) {
  .Call("_velquor_ols_fit_batch_cpp", x_list, y_list, PACKAGE = "velquor")
}
pls_call <- function(x, y, s, log_lambda) {
  .Call("_velquor_pls_gcv_cpp", x, y, s, log_lambda, PACKAGE = "velquor")
}
lmm_call <- function(x, y, group, n_groups, log_theta) {
  .Call("_velquor_lmm_profile_cpp", x, y, group, n_groups, log_theta,
        PACKAGE = "velquor")
}

status <- list(ok = FALSE)

# Exact error messages of the argument conversions.
not_compatible <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
}
