#!/usr/bin/env bash
# Draws position, speed and current against time, one panel each, as a PNG, from the CSV of
# `zentravo monitor --csv` (header time_s,position,speed,current).
#   bash scripts/plot.sh INPUT.csv OUTPUT.png [TITLE]
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: bash scripts/plot.sh INPUT.csv OUTPUT.png [TITLE]" >&2
  exit 2
fi
input=$1
output=$2
title=${3:-$(basename "$input")}

command -v gnuplot >/dev/null || { echo "plot.sh: gnuplot is not installed (Debian: gnuplot-nox)" >&2; exit 1; }
[ -r "$input" ] || { echo "plot.sh: cannot read $input" >&2; exit 1; }
header=$(head -n 1 "$input" | tr -d '\r')
if [ "$header" != "time_s,position,speed,current" ]; then
  echo "plot.sh: $input does not start with the header of zentravo monitor --csv" >&2
  exit 1
fi
rows=$(tail -n +2 "$input" | grep -cE '^[0-9.]+,-?[0-9]+,-?[0-9]+,-?[0-9]+' || true)
[ "$rows" -gt 0 ] || { echo "plot.sh: $input has no samples" >&2; exit 1; }

terminal="png size 1000,800"
if gnuplot -e 'set terminal pngcairo' 2>/dev/null; then
  terminal="pngcairo size 1000,800 font 'Sans,10'"
fi

# Quotes in the title would end gnuplot's string.
title=${title//\"/\'}
gnuplot <<GNUPLOT
set terminal $terminal
set output "$output"
set datafile separator ","
set key off
set grid
set offsets 0, 0, graph 0.05, graph 0.05
set multiplot layout 3,1 title "$title ($rows samples)"
set lmargin 12
set ylabel "position"
plot "$input" using 1:2 skip 1 with linespoints pointtype 7 pointsize 0.5 linecolor rgb "#1f77b4"
set ylabel "speed (%)"
plot "$input" using 1:3 skip 1 with linespoints pointtype 7 pointsize 0.5 linecolor rgb "#2ca02c"
set ylabel "current"
set xlabel "time (s)"
plot "$input" using 1:4 skip 1 with linespoints pointtype 7 pointsize 0.5 linecolor rgb "#d62728"
unset multiplot
GNUPLOT
echo "plot.sh: $rows samples from $input drawn in $output"
