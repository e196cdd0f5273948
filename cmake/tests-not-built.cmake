# The one test of a build configured without its tests: it fails, so that
# ctest on such a build says so instead of passing with nothing run.
message(FATAL_ERROR "this build was configured with -DHASHSIFT_BUILD_TESTS=OFF and holds no tests; "
                    "configure it with -DHASHSIFT_BUILD_TESTS=ON (scripts/install-deps.sh installs "
                    "what they need)")
