# The build configuration line that every library reports and the banner
# prints. Its component lists are read from the registries themselves
# (allcodecs.cpp, parsers.cpp, allformats.cpp, protocols.cpp,
# allfilters.cpp), so that the line names what this build has and nothing
# else. A registered table is named kr_<name>_<kind> (kr_vf_<name> and
# kr_af_<name> for filters), <name> being the component's own name; a test
# checks the line against the registries at run time.
set(_conf_sources
  ${PROJECT_SOURCE_DIR}/libnxcodec/allcodecs.cpp
  ${PROJECT_SOURCE_DIR}/libnxcodec/parsers.cpp
  ${PROJECT_SOURCE_DIR}/libnxformat/allformats.cpp
  ${PROJECT_SOURCE_DIR}/libnxformat/protocols.cpp
  ${PROJECT_SOURCE_DIR}/libnxfilter/allfilters.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_conf_sources})

# Names of the entries "&kr_<name><suffix>," of one registry, in its order.
function(_nx_registry_names out file prefix suffix)
  set(_names)
  if(EXISTS ${file})
    file(STRINGS ${file} _lines REGEX "^[ \t]*&kr_${prefix}[a-z0-9_]+${suffix},")
    foreach(l ${_lines})
      string(REGEX REPLACE "^[ \t]*&kr_${prefix}([a-z0-9_]+)${suffix},.*" "\\1" _n "${l}")
      list(APPEND _names ${_n})
    endforeach()
  endif()
  string(REPLACE ";" "," _names "${_names}")
  set(${out} "${_names}" PARENT_SCOPE)
endfunction()

_nx_registry_names(_decoders ${PROJECT_SOURCE_DIR}/libnxcodec/allcodecs.cpp "" "_decoder")
_nx_registry_names(_encoders ${PROJECT_SOURCE_DIR}/libnxcodec/allcodecs.cpp "" "_encoder")
_nx_registry_names(_parsers ${PROJECT_SOURCE_DIR}/libnxcodec/parsers.cpp "" "_parser")
_nx_registry_names(_demuxers ${PROJECT_SOURCE_DIR}/libnxformat/allformats.cpp "" "_demuxer")
_nx_registry_names(_muxers ${PROJECT_SOURCE_DIR}/libnxformat/allformats.cpp "" "_muxer")
_nx_registry_names(_protocols ${PROJECT_SOURCE_DIR}/libnxformat/protocols.cpp "" "_protocol")
_nx_registry_names(_vfilters ${PROJECT_SOURCE_DIR}/libnxfilter/allfilters.cpp "vf_" "")
_nx_registry_names(_afilters ${PROJECT_SOURCE_DIR}/libnxfilter/allfilters.cpp "af_" "")
# trim and atrim come with every build: the transcoder's own graphs use them.
set(_filters "${_vfilters},${_afilters}")
string(REGEX REPLACE "(^|,)a?trim(,|$)" "\\1" _filters "${_filters}")
string(REGEX REPLACE "(^|,)a?trim(,|$)" "\\1" _filters "${_filters}")
string(REGEX REPLACE "^,|,$" "" _filters "${_filters}")

set(_libs "--enable-pxscale --enable-pxresample")
if(",${_encoders}," MATCHES ",libsvtav1,")
  string(APPEND _libs " --enable-libsvtav1")
endif()
if(",${_filters}," MATCHES ",zscale,")
  string(APPEND _libs " --enable-libzimg")
endif()

set(KORVID_CONFIGURATION_TEXT
  "--prefix=/usr/local --enable-pthreads --disable-everything --disable-doc --disable-network --disable-autodetect --disable-korview --disable-korscan --disable-debug ${_libs} --enable-decoder='${_decoders}' --enable-encoder='${_encoders}' --enable-demuxer='${_demuxers}' --enable-muxer='${_muxers}' --enable-parser='${_parsers}' --enable-protocol='${_protocols}' --enable-filter='${_filters}' --pkg-config=pkg-config --pkg-config-flags=--static")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_configuration.h.in
               ${PROJECT_BINARY_DIR}/generated/libnxutil/build_configuration.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)
