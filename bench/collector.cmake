# roavik beside gpspipe -w on one gpsfake stream (CPU, peak RSS, latency, bytes per point):
# a script run by hand, `tests/gpsd_netns.sh bench/collector_bench.py build/<dir>`; CI builds
# only the programs it needs.
add_custom_target(collector_bench DEPENDS roavik roavik-hub)
