# CPU per request against open connections: one panel per path (rows) and server-core count
# (columns), one line per server, a black cross over a point where wrk was the limit in a round.
# bench/plots.py passes data (cost.dat: one block per panel, path by path, each block headed by
# the servers' titles, every server's figure followed by the same figure where wrk-bound or "?"),
# out (the SVG), rows, cols, s (servers), and words: paths and cores (the panels' paths and
# server-core counts), colours (the servers', in order).
set encoding utf8
set terminal svg size 340 * cols + 120, 290 * rows + 90 dynamic noenhanced font "sans,11" \
    background rgb "white"
set output out
set datafile missing "?"
# The key once, in a band under the panels.
bottom = 60.0 / (290 * rows + 90)
set multiplot layout rows, cols margins 0.07, 0.98, bottom + 0.06, 0.9 spacing 0.08, 0.17 \
    title "CPU per request against open connections (medians; × wrk-bound)"
set logscale x 2
set offsets graph 0.05, graph 0.05, 0, 0
set xlabel "connections"
set ylabel "CPU µs per request"
set yrange [0:*]
set grid ytics lc rgb "#dddddd"
do for [p = 1:rows] {
    do for [k = 1:cols] {
        set title sprintf("GET %s, %s server core%s", word(paths, p), word(cores, k), \
                          word(cores, k) eq "1" ? "" : "s")
        if (p == 1 && k == 1) {
            set key at screen 0.5, bottom / 2 center horizontal
        } else {
            unset key
        }
        i = (p - 1) * cols + k - 1
        plot for [j = 1:s] data index i using 1:(column(2 * j)):xtic(1) with linespoints \
                 lc rgb word(colours, j) lw 2 pt 7 title columnhead(2 * j), \
             for [j = 1:s] data index i using 1:(column(2 * j + 1)) with points \
                 lc rgb "black" pt 2 ps 1.6 lw 2 notitle
    }
}
unset multiplot
