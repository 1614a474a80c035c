# How much longer the waits of a slow build may take: ZENTRAVO_TEST_TIME_FACTOR (the sanitizer
# test presets set it), rounded up to a whole number, 1 where it is not set. Source it; it sets
# time_factor, or exits 2 saying why when the factor is not a number of at least 1.

time_factor=$(awk -v f="${ZENTRAVO_TEST_TIME_FACTOR:-1}" 'BEGIN { if (f + 0 < 1) exit 1; printf "%d", (f == int(f)) ? f : int(f) + 1 }') || {
  echo "ZENTRAVO_TEST_TIME_FACTOR is '$ZENTRAVO_TEST_TIME_FACTOR', not a number of at least 1" >&2
  exit 2
}
