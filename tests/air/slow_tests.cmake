# Read by ctest after the discovered tests: those that take more than about 20 s of real time.
set_tests_properties([=[SharedAir.PeerIsLostWhenItStopsAdvertisingOrIsKilled]=] PROPERTIES LABELS "process;slow")
