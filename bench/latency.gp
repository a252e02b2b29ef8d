# The latency distribution of the pin exchanges from pin_exchange_bench's
# samples: per export, the share of calls done within a time, for the
# library and the raw client against the simulator and the raw server.
#   gnuplot -e "data='pin_exchange.dat'; out='latency.png'" bench/latency.gp
set terminal pngcairo size 1500,520 font ",11" noenhanced
set output out
set multiplot layout 1,3 title "Pin exchanges on loopback: share of calls done within a time (pin_exchange_bench)"
set logscale x
set xrange [50:*]
set xlabel "time per call, microseconds"
set ylabel "share of calls"
set yrange [0:1]
set grid
set key bottom right
# Weight 1 for the samples of one series, 0 for the others.
pick(export, server, client) = (strcol(1) eq export && strcol(2) eq server && strcol(3) eq client) ? 1 : 0
do for [export in "Dv_InOut Dv_Output Dv_Input"] {
    set title export
    plot data using 4:(pick(export, "simulator", "library")) smooth cnormal lw 2 lc rgb "#c0392b" title "library, simulator", \
         data using 4:(pick(export, "simulator", "raw")) smooth cnormal lw 2 lc rgb "#2471a3" title "raw client, simulator", \
         data using 4:(pick(export, "raw server", "library")) smooth cnormal lw 2 dt 2 lc rgb "#e67e22" title "library, raw server", \
         data using 4:(pick(export, "raw server", "raw")) smooth cnormal lw 2 dt 2 lc rgb "#17a589" title "raw client, raw server"
}
unset multiplot
