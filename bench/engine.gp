# engine_bench's samples: a round over N units, serial loop against the
# engine, and the command latency while 1000 units are polled at 1 Hz.
#   gnuplot -e "data='engine.dat'; out='engine.png'" bench/engine.gp
set terminal pngcairo size 1200,480 font ",11" noenhanced
set output out
set multiplot layout 1,2 title "The engine against a serial loop over the exports (engine_bench, 2 ms replies, loopback)"
set grid
set title "a round over N units"
set logscale xy
set xlabel "units"
set ylabel "ms per round"
set xrange [5:2000]
set key top left
plot data using (strcol(1) eq "round" ? $2 : 1/0):3 with linespoints lw 2 pt 7 lc rgb "#c0392b" title "serial Dv_Input loop", \
     data using (strcol(1) eq "round" ? $2 : 1/0):4 with linespoints lw 2 pt 7 lc rgb "#2471a3" title "engine"
unset logscale
set title "command latency, 1000 units polled at 1 Hz"
set xlabel "ms from the call to the confirmation"
set ylabel "share of commands"
set xrange [0:*]
set yrange [0:1]
set key bottom right
plot data using (strcol(1) eq "command" ? $2 : 1/0):(1.0) smooth cnormal lw 2 lc rgb "#2471a3" title "set_outputs"
unset multiplot
