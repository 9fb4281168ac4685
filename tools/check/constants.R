# Every case of every routine with its arguments held as constants of
# byte-compiled code. Run with R_CHECK_CONSTANTS=5, R compares those
# constants with copies of them after each .Call and aborts the process when
# a routine has written into one.
source("tools/check/common.R")

if (Sys.getenv("R_CHECK_CONSTANTS") != "5") stop("run with R_CHECK_CONSTANTS=5")
cases <- check_cases()
for (cs in cases) {
  f <- compiler::cmpfun(eval(bquote(function() outcome(.(cs$routine), .(cs$args)))))
  touch(f())
  touch(f())
}
cat(sprintf("constants: %d cases ran, no constant was modified\n", length(cases)))
