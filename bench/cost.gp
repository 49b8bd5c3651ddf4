# CPU per request against open connections: one panel per path (rows) and server-core count
# (columns), one line per server, a black cross over a point where wrk was the limit in a round.
# bench/plots.py passes data (cost.dat: one block per panel, path by path, each block headed by
# the servers' titles, every server's figure followed by the same figure where wrk-bound or "?"),
# out (the SVG), rows, cols, s (servers), and words: paths and cores (the panels' paths and
# server-core counts), colours (the servers', in order).
set encoding utf8
keyrows = int((s + 2) / 3)
width = 340 * cols + 120
height = 290 * rows + 60 + 22 * keyrows
set terminal svg size width, height dynamic noenhanced font "sans,11" background rgb "white"
set output out
set datafile missing "?"
# The panels between the title and a band for the key at the bottom, three servers a row.
band = (22.0 * keyrows + 20) / height
top = 1 - 40.0 / height
panel_w = 1.0 / cols
panel_h = (top - band) / rows
set multiplot title "CPU per request against open connections (medians; × wrk-bound)"
set logscale x 2
set offsets graph 0.05, graph 0.05, 0, 0
set xlabel "connections"
set ylabel "CPU µs per request"
set yrange [0:*]
set grid ytics lc rgb "#dddddd"
unset key
set size panel_w, panel_h
do for [p = 1:rows] {
    do for [k = 1:cols] {
        set origin (k - 1) * panel_w, band + (rows - p) * panel_h
        set title sprintf("GET %s, %s server core%s", word(paths, p), word(cores, k), \
                          word(cores, k) eq "1" ? "" : "s")
        i = (p - 1) * cols + k - 1
        plot for [j = 1:s] data index i using 1:(column(2 * j)):xtic(1) with linespoints \
                 lc rgb word(colours, j) lw 2 pt 7, \
             for [j = 1:s] data index i using 1:(column(2 * j + 1)) with points \
                 lc rgb "black" pt 2 ps 1.6 lw 2
    }
}
# The key: the servers' lines drawn with no data in the band.
set origin 0, 0
set size 1, band
unset title
unset xlabel
unset ylabel
unset logscale x
unset border
unset tics
unset grid
set xrange [0:1]
set yrange [0:1]
set key center center horizontal maxcols 3 samplen 3 width 2
plot for [j = 1:s] data index 0 using (NaN):(NaN) with linespoints lc rgb word(colours, j) \
    lw 2 pt 7 title columnhead(2 * j)
unset multiplot
