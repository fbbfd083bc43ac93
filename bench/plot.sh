#!/usr/bin/env bash
# Draws bench/speed.png from the figures bench/compare.sh leaves in its output folder:
# instructions per sample of the predictor against its order (vector and scalar forms, and the
# 32-bit build's scalar form), and x real time of alac-decode (on its threads and on one) and
# flac -d.
#   bench/plot.sh [COMPARE_OUT_DIR] [PNG]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${1:-$root/build/compare}"
png="${2:-$root/bench/speed.png}"
command -v gnuplot > /dev/null || {
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-remove gnuplot-nox
}
gnuplot <<EOF
set terminal pngcairo size 1100,460 font ",10"
set output "$png"
set multiplot layout 1,2
set title "Predictor: instructions per sample (16-bit stereo music, callgrind)"
set xlabel "predictor order"
set ylabel "instructions per sample"
set key top left
set grid
set xrange [1:30]
set datafile missing "?"
plot "$data/orders.dat" using 1:2 with linespoints title "x86-64 vector form (AVX2)", \
     "" using 1:5 with linespoints title "x86-64 pair form (AVX2, two channels at once)", \
     "" using 1:3 with linespoints title "x86-64 scalar form", \
     "" using 1:4 with linespoints title "-m32 scalar form"
set title "Decoding speed, whole process to WAV (x real time, higher is faster)"
set xlabel ""
set ylabel "x real time"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set xrange [*:*]
set yrange [0:*]
set key top right
plot "$data/realtime.dat" using 2:xtic(1) title "alac-decode (a thread per core)", \
     "" using 3 title "alac-decode --threads 1", "" using 4 title "flac -d"
unset multiplot
EOF
echo "wrote $png"
