# End-to-end tests of the client service: dialserver.exe under Wine with real
# ICMP, WinINet and TCP, inside a network namespace that the test makes itself
# (so it needs root). It uses the native nodelog and dialctl of build/native.
add_executable(window_probe ${CMAKE_SOURCE_DIR}/tests/e2e/window_probe.cpp)
target_link_libraries(window_probe PRIVATE dialbase dialtext)

add_test(NAME service_end_to_end
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/e2e/service_e2e_test.py
        --win32-build ${CMAKE_BINARY_DIR}
        --native-build ${CMAKE_SOURCE_DIR}/build/native)
set_tests_properties(service_end_to_end PROPERTIES
    LABELS "wine;e2e" RUN_SERIAL TRUE TIMEOUT 300 SKIP_RETURN_CODE 77)

# Robustness: the TCP service under abuse, faults of the node-log page and
# of the dial tool, a soak of 500 cycles (scripts/soak runs the long one and
# the slow fault cases), and the core scenarios under the prefix's XP, 7 and
# 10 settings.
foreach(suite tcp_abuse faults soak windows_versions)
    add_test(NAME service_${suite}
        COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/e2e/${suite}_e2e_test.py
            --win32-build ${CMAKE_BINARY_DIR}
            --native-build ${CMAKE_SOURCE_DIR}/build/native)
    set_tests_properties(service_${suite} PROPERTIES
        LABELS "wine;e2e" RUN_SERIAL TRUE TIMEOUT 900 SKIP_RETURN_CODE 77)
endforeach()
set_tests_properties(service_soak PROPERTIES ENVIRONMENT "DIALSERVER_SOAK_CYCLES=500")

# dialpool over a fleet in which the real dialserver.exe is one member beside
# simulated ones; dialpool, dialsim and redis-server run in the namespace too.
add_test(NAME dialpool_end_to_end
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/e2e/dialpool_e2e_test.py
        --win32-build ${CMAKE_BINARY_DIR}
        --native-build ${CMAKE_SOURCE_DIR}/build/native)
set_tests_properties(dialpool_end_to_end PROPERTIES
    LABELS "wine;e2e;dialpool" RUN_SERIAL TRUE TIMEOUT 300 SKIP_RETURN_CODE 77
    ENVIRONMENT PYTHONPATH=${CMAKE_SOURCE_DIR}/dialpool/tests/integration)

# dialpool node as node host 1, with the real region database: the reply
# carries the address the node host saw as the TCP peer.
add_test(NAME dialpool_node_e2e
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/e2e/node_e2e_test.py
        --win32-build ${CMAKE_BINARY_DIR}
        --native-build ${CMAKE_SOURCE_DIR}/build/native)
set_tests_properties(dialpool_node_e2e PROPERTIES
    LABELS "wine;e2e;dialpool" RUN_SERIAL TRUE TIMEOUT 300 SKIP_RETURN_CODE 77)
