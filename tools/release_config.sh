# The release build's configuration, shared by the run command and the test
# command so that one build folder serves both without rebuilding.
# shellcheck disable=SC2034  # read by the scripts that source this file
release_cfg=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g0 -DNDEBUG" -DTESSARO_UNITY_BUILD=ON)
# What the run command builds: the module (with its embedded front-end), the
# host and the application-server stand-in.
run_targets=(tessaro_module tessaro-host tessaro-appserver)
