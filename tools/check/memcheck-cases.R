# Every case of every routine (sound, odd and failing inputs), each result
# read in full so that a value the library never wrote is used. Run under
# valgrind by check.sh.
source("tools/check/common.R")

for (cs in check_cases()) touch(outcome(cs$routine, cs$args))
cat(sprintf("memcheck: %d cases ran\n", length(check_cases())))
