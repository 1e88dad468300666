#!/usr/bin/env bash
# Draws the report's plots with gnuplot from the data files the benchmarks left, as SVG beside the
# report, and prints a markdown section that shows them. A plot whose data is missing is left out
# and said so.
#
#   bench/report/plots.sh SECTIONS_DIR REPORT_DIR
#
# SECTIONS_DIR may hold fanout-plot.dat (fanout_load --plot-data), passthrough-plot.dat
# (passthrough_vs_nginx.sh with PLOT_DATA) and capture-cpu.dat (capture_cpu_series.sh).
set -euo pipefail
IN=${1:?usage: plots.sh SECTIONS_DIR REPORT_DIR}
OUT=${2:?usage: plots.sh SECTIONS_DIR REPORT_DIR}
echo "### plots"
echo
if ! command -v gnuplot >/dev/null; then
  echo "not drawn: gnuplot is not installed (scripts/setup installs gnuplot-nox)."
  exit 0
fi
TERM_LINE="set terminal svg size 820,480 dynamic font 'sans,12' background rgb 'white'"
drawn=0
missing=()

if [ -s "$IN/fanout-plot.dat" ]; then
  # One block per broadcaster, in the order Orvalin, Node.js ws (when run), Python websockets.
  mapfile -t names < <(grep '^# ' "$IN/fanout-plot.dat" | sed 's/^# //')
  plot=""
  for i in "${!names[@]}"; do
    plot+="'$IN/fanout-plot.dat' index $i using 1:4 with linespoints lw 2 pt 7 lc $((i + 1)) title '${names[$i]} p99', "
    plot+="'$IN/fanout-plot.dat' index $i using 1:2 with linespoints lw 1 dt 2 pt 6 lc $((i + 1)) title '${names[$i]} p50', "
  done
  gnuplot <<EOF2
$TERM_LINE
set output '$OUT/fanout-latency.svg'
set title 'Page fan-out: event latency against page count (100 events/s)'
set xlabel 'reading pages'
set ylabel 'latency, ms'
set logscale xy
set grid
set key top left
plot ${plot%, }
EOF2
  echo "![fan-out latency percentiles against page count](fanout-latency.svg)"
  echo
  drawn=$((drawn + 1))
else
  missing+=("fan-out")
fi

if [ -s "$IN/passthrough-plot.dat" ]; then
  # Percentile ladder per proxy and connection count: x is the percentile, one line each.
  awk '!/^#/ { print > "'"$IN"'/passthrough-" $2 "-" $1 ".series" }' "$IN/passthrough-plot.dat"
  plot=""
  for f in "$IN"/passthrough-*.series; do
    name=$(basename "$f" .series | sed 's/^passthrough-//')
    proxy=${name%-*}
    conns=${name##*-}
    label=$([ "$proxy" = orvalin ] && echo Orvalin || echo nginx)
    fewest=$(awk '!/^#/ {print $1}' "$IN/passthrough-plot.dat" | sort -n | head -1)
    dash=$([ "$conns" = "$fewest" ] && echo 1 || echo 2)
    lc=$([ "$proxy" = orvalin ] && echo 1 || echo 2)
    # columns 3..7: p50 p75 p90 p99 p99.9, drawn at x = 1..5
    plot+="'< awk \"{for (i = 3; i <= 7; i++) print i - 2, \\\$i}\" $f' using 1:2 with linespoints lw 2 dt $dash lc $lc pt 7 title '$label, $conns connections', "
  done
  gnuplot <<EOF2
$TERM_LINE
set output '$OUT/passthrough-latency.svg'
set title '/api pass-through: latency percentiles, Orvalin against nginx proxy\_pass'
set ylabel 'latency, ms'
set xtics ('p50' 1, 'p75' 2, 'p90' 3, 'p99' 4, 'p99.9' 5)
set xrange [0.7:5.3]
set logscale y
set grid
set key top left
plot ${plot%, }
EOF2
  rm -f "$IN"/passthrough-*.series
  echo "![pass-through latency percentiles, Orvalin against nginx](passthrough-latency.svg)"
  echo
  drawn=$((drawn + 1))
else
  missing+=("pass-through")
fi

if [ -s "$IN/capture-cpu.dat" ]; then
  gnuplot <<EOF2
$TERM_LINE
set output '$OUT/capture-cpu.svg'
set title 'Capture in meeting mode: CPU of the running program, per second'
set xlabel 'seconds since capture began'
set ylabel 'CPU, % of one core'
set y2label 'resident, MB'
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
set grid
set key top right
plot '$IN/capture-cpu.dat' using 1:2 with lines lw 2 title 'CPU %', \
     '$IN/capture-cpu.dat' using 1:3 axes x1y2 with lines lw 1 dt 2 title 'resident MB'
EOF2
  echo "![capture CPU over time in meeting mode](capture-cpu.svg)"
  echo
  drawn=$((drawn + 1))
else
  missing+=("capture CPU")
fi

[ ${#missing[@]} -eq 0 ] || echo "Not drawn (no data from this run): ${missing[*]}."
