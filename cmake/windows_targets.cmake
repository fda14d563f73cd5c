# The product, the dial-up stand-in, and the Wine tests of the product.
configure_file(${CMAKE_SOURCE_DIR}/src/app/version.h.in ${CMAKE_BINARY_DIR}/generated/version.h @ONLY)

# app/ is the program: the window, the entry point and the composition. The
# build's node host names and dial-up entry are read there and nowhere else.
file(GLOB app_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/*.cpp)

# A C string literal of any bytes, one "\xHH" literal per byte (none can run
# into the next): a password may hold quotes, backslashes, ';' or '#'.
function(dialserver_c_literal out value)
    set(literal "\"\"")
    if(NOT value STREQUAL "")
        string(HEX "${value}" hex)
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\"\\\\x\\1\"" literal "${hex}")
    endif()
    set(${out} "${literal}" PARENT_SCOPE)
endfunction()

# dialserver.exe from the app sources with a dial-up entry, user and password.
function(add_dialserver target entry user password)
    add_executable(${target} WIN32 ${app_sources} ${CMAKE_SOURCE_DIR}/src/app/dialserver.rc)
    target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated ${CMAKE_SOURCE_DIR}/src/app)
    dialserver_c_literal(entry_literal "${entry}")
    dialserver_c_literal(user_literal "${user}")
    dialserver_c_literal(password_literal "${password}")
    target_compile_definitions(${target} PRIVATE
        DIALSERVER_NODE_HOST_1="${DIALSERVER_NODE_HOST_1}"
        DIALSERVER_NODE_HOST_2="${DIALSERVER_NODE_HOST_2}"
        DIALSERVER_ENTRY=${entry_literal}
        DIALSERVER_USER=${user_literal}
        DIALSERVER_PASSWORD=${password_literal})
    target_link_libraries(${target} PRIVATE dialservice comctl32 gdi32 user32 ws2_32)
    target_link_options(${target} PRIVATE -municode -Wl,--major-subsystem-version,5
        -Wl,--minor-subsystem-version,1 -Wl,--major-os-version,5 -Wl,--minor-os-version,1)
endfunction()
add_dialserver(dialserver "${DIALSERVER_ENTRY}" "${DIALSERVER_USER}" "${DIALSERVER_PASSWORD}")
# For the Wine test that the options reach the window; never shipped.
add_dialserver(dialserver_entry_test "宽带连接" "user;01 \"x\"" "p\\w#d%20")

# Wine tests of the built program: they start dialserver.exe and read its
# window back from outside, as an operator would see it.
file(GLOB wine_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/wine/*.cpp)
if(wine_test_sources)
    add_executable(wine_tests ${wine_test_sources})
    target_include_directories(wine_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(wine_tests PRIVATE dialcore GTest::gtest_main)
    target_compile_definitions(wine_tests PRIVATE DIALSERVER_BUILD_DIR="${CMAKE_BINARY_DIR}")
    add_dependencies(wine_tests dialserver dialserver_entry_test rasdial)
    gtest_discover_tests(wine_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS wine RUN_SERIAL TRUE TIMEOUT 180)
endif()
include(${CMAKE_SOURCE_DIR}/cmake/e2e_targets.cmake)

# The shipped exe must load on Windows XP SP3.
add_test(NAME dialserver_imports_exist_on_windows_xp
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-xp-imports $<TARGET_FILE:dialserver>)
set_tests_properties(dialserver_imports_exist_on_windows_xp PROPERTIES LABELS "xp")
