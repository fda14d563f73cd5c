# The layers' rule, checked on the #include lines:
#   app -> service -> {dial, http} -> {base, text}
# A folder of src/ includes itself and the folders it points to, nothing
# else: http includes only text, base and text include no other folder, and
# no file outside src/app (sources, tests, tools, benchmarks, fuzz targets)
# includes app/. Only files named *_win32 take the Windows headers.
#
#   cmake -DSOURCE_ROOT=DIR -P cmake/check_includes.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_ROOT)
    get_filename_component(SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

set(allowed_app app service dial http base text)
set(allowed_service service dial http base text)
set(allowed_dial dial base text)
set(allowed_http http text)
set(allowed_base base)
set(allowed_text text)
set(project_folders app service dial http base text)
set(windows_headers windows winsock2 ws2tcpip wininet iphlpapi icmpapi shlobj commctrl shellapi)

file(GLOB_RECURSE files RELATIVE "${SOURCE_ROOT}"
    "${SOURCE_ROOT}/src/*.h" "${SOURCE_ROOT}/src/*.cpp"
    "${SOURCE_ROOT}/tests/*.h" "${SOURCE_ROOT}/tests/*.cpp"
    "${SOURCE_ROOT}/tools/*.h" "${SOURCE_ROOT}/tools/*.cpp"
    "${SOURCE_ROOT}/bench/*.h" "${SOURCE_ROOT}/bench/*.cpp"
    "${SOURCE_ROOT}/fuzz/*.h" "${SOURCE_ROOT}/fuzz/*.cpp")

set(broken 0)
foreach(file IN LISTS files)
    set(folder "")
    if(file MATCHES "^src/([^/]+)/")
        set(folder "${CMAKE_MATCH_1}")
    endif()
    get_filename_component(stem "${file}" NAME_WE)
    file(STRINGS "${SOURCE_ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
        if(line MATCHES "#[ \t]*include[ \t]*\"([^/\"]+)/[^\"]*\"")
            set(target "${CMAKE_MATCH_1}")
            if(NOT target IN_LIST project_folders)
                continue()
            endif()
            if(target STREQUAL "app" AND NOT folder STREQUAL "app")
                message("${file}: includes app/, which only app/ may include: ${line}")
                math(EXPR broken "${broken} + 1")
            elseif(folder AND folder IN_LIST project_folders AND NOT target IN_LIST allowed_${folder})
                string(REPLACE ";" ", " allowed "${allowed_${folder}}")
                message("${file}: ${folder}/ may include only ${allowed}: ${line}")
                math(EXPR broken "${broken} + 1")
            endif()
        elseif(folder AND line MATCHES "#[ \t]*include[ \t]*<([a-z0-9_]+)\\.h>")
            set(header "${CMAKE_MATCH_1}")
            if(header IN_LIST windows_headers AND NOT stem MATCHES "_win32$")
                message("${file}: only *_win32 files take <${header}.h>: ${line}")
                math(EXPR broken "${broken} + 1")
            endif()
        endif()
    endforeach()
endforeach()

list(LENGTH files checked)
if(broken GREATER 0)
    message(FATAL_ERROR "${broken} #include line(s) break the layers' rule")
endif()
message(STATUS "include rule holds in ${checked} files")
