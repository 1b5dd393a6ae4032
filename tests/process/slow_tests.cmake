# Read by ctest after the discovered tests: those that take more than about 20 s of real time,
# mostly waiting, so they start first and overlap the others.
set_tests_properties([=[SharedAir.PeerIsLostWhenItStopsAdvertisingOrIsKilled]=] PROPERTIES LABELS "process;slow"
                     COST 1000)
