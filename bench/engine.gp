# engine_bench's samples: a round over N units polled once a second, the
# floor against the engine on 1, 4 and 8 loop threads; the engine's memory
# per unit over an hour's worth of rounds; command latency while 1000 units
# are polled at 1 Hz.
#   gnuplot -e "data='engine.dat'; out='engine.png'" bench/engine.gp
set terminal pngcairo size 1500,480 font ",11" noenhanced
set output out
set multiplot layout 1,3 title "The engine against its raw epoll floor (engine_bench, karvel-sim processes, 2 ms replies, loopback)"
set grid
set title "a round over N units, polled once a second"
set logscale xy
set xlabel "units"
set ylabel "ms per round"
set xrange [5:20000]
set key top left
round(t) = strcol(1) eq "round" && $3 == t
plot data using (round(1) ? $2 : 1/0):4 with linespoints lw 2 pt 7 dt 2 lc rgb "#c0392b" title "floor, 1 thread", \
     data using (round(1) ? $2 : 1/0):5 with linespoints lw 2 pt 7 lc rgb "#c0392b" title "engine, 1 thread", \
     data using (round(4) ? $2 : 1/0):4 with linespoints lw 2 pt 5 dt 2 lc rgb "#2471a3" title "floor, 4 threads", \
     data using (round(4) ? $2 : 1/0):5 with linespoints lw 2 pt 5 lc rgb "#2471a3" title "engine, 4 threads", \
     data using (round(8) ? $2 : 1/0):4 with linespoints lw 2 pt 9 dt 2 lc rgb "#1e8449" title "floor, 8 threads", \
     data using (round(8) ? $2 : 1/0):5 with linespoints lw 2 pt 9 lc rgb "#1e8449" title "engine, 8 threads"
set title "the engine's memory per unit, 10,000 units polled back to back"
set logscale x
unset logscale y
set xlabel "rounds (one an exchange with every unit)"
set ylabel "kB per unit"
set xrange [5:*]
set yrange [0:*]
set key bottom right
plot data using (strcol(1) eq "memory" ? $2 : 1/0):3 with linespoints lw 2 pt 7 lc rgb "#2471a3" title "resident", \
     data using (strcol(1) eq "memory" ? $2 : 1/0):4 with linespoints lw 2 pt 5 lc rgb "#7d3c98" title "heap in use", \
     4 with lines lw 1 dt 3 lc rgb "#555555" title "goal, 4 kB"
unset logscale
set title "command latency, 1000 units polled at 1 Hz on 4 threads"
set xlabel "ms from the call to the confirmation"
set ylabel "share of commands"
set xrange [0:10]
set yrange [0:1]
set key bottom right
plot data using (strcol(1) eq "command" ? $2 : 1/0):(1.0) smooth cnormal lw 2 lc rgb "#2471a3" title "set_outputs"
unset multiplot
