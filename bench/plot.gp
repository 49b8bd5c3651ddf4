# requests/s against connections for both servers and both paths; bench/report.py passes
# data (the rps.dat table, a header line of titles), out (the SVG) and n (its data columns).
set terminal svg size 760,440 dynamic noenhanced font "sans,12" background rgb "white"
set output out
set title "GET requests/s against open connections (medians)"
set xlabel "connections"
set ylabel "requests/s"
set logscale x 2
set offsets graph 0.05, graph 0.05, 0, 0
set format y "%.0s%c"
set yrange [0:*]
set grid ytics lc rgb "#dddddd"
set key outside right top
set style line 1 lc rgb "#1b6ac9" lw 2 pt 7 dt 1
set style line 2 lc rgb "#d9531e" lw 2 pt 5 dt 1
set style line 3 lc rgb "#1b6ac9" lw 2 pt 6 dt 2
set style line 4 lc rgb "#d9531e" lw 2 pt 4 dt 2
plot for [i=2:n+1] data using 1:i:xtic(1) with linespoints ls (i-1) title columnhead(i)
