# requests/s against connections for every server and both paths; bench/plots.py passes
# data (the rps.dat table, a header line of titles, the servers' columns path by path), out
# (the SVG), n (its data columns), k (the servers in each path), title and colours (words: the
# servers', in order).
set terminal svg size 860,440 dynamic noenhanced font "sans,12" background rgb "white"
set output out
set title title
set xlabel "connections"
set ylabel "requests/s"
set logscale x 2
set offsets graph 0.05, graph 0.05, 0, 0
set format y "%.0s%c"
set yrange [0:*]
set datafile missing "?"
set grid ytics lc rgb "#dddddd"
set key outside right top
# One colour per server, solid lines for the first path and dashed for the second.
do for [s=1:k] {
    set style line s lc rgb word(colours, s) lw 2 pt 7 dt 1
    set style line s + 10 lc rgb word(colours, s) lw 2 pt 6 dt 2
}
plot for [i=2:n+1] data using 1:i:xtic(1) with linespoints \
    ls (int((i - 2) / k) % 2) * 10 + (i - 2) % k + 1 title columnhead(i)
