# nx_add_library(<name>): one static library from every .cpp in the folder,
# its subfolders and theirs (a family folder and its x86/). x86 files get
# their instruction-set flags from the suffix of their name, e.g.
# foo_avx2.cpp is built with -mavx2; every other file stays at the baseline
# so that dispatch stays safe on old CPUs.
set(NX_ISA_FLAGS_sse2   "-msse2")
set(NX_ISA_FLAGS_sse3   "-msse3")
set(NX_ISA_FLAGS_ssse3  "-mssse3")
# _sse4 files are chosen on the SSE4.1 flag alone: -msse4.2 would also let
# the compiler emit SSE4.2 instructions (pcmpgtq) and POPCNT, which an
# SSE4.1-only CPU lacks.
set(NX_ISA_FLAGS_sse4   "-msse4.1")
set(NX_ISA_FLAGS_avx    "-mavx")
set(NX_ISA_FLAGS_fma3   "-mavx;-mfma")
set(NX_ISA_FLAGS_avx2   "-mavx2;-mfma;-mbmi2")
set(NX_ISA_FLAGS_avx512 "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;-mavx2;-mfma;-mbmi2")
# The Ice Lake set: byte permutes (VBMI) and byte dot products (VNNI).
set(NX_ISA_FLAGS_avx512icl "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;-mavx512vbmi;-mavx512vnni;-mavx2;-mfma;-mbmi2")
set(NX_ISA_FLAGS_aesni  "-maes;-msse4.1")
set(NX_ISA_FLAGS_clmul  "-mpclmul;-mssse3;-msse4.1")

function(nx_add_library name)
  file(GLOB _src CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*/*/*.cpp)
  if(NOT _src)
    return()  # a library folder that has no code yet
  endif()
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  foreach(f ${_src})
    get_filename_component(_stem ${f} NAME_WE)
    foreach(isa sse2 sse3 ssse3 sse4 avx fma3 avx2 avx512 avx512icl aesni clmul)
      if(_stem MATCHES "_${isa}$")
        set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "${NX_ISA_FLAGS_${isa}}")
      endif()
    endforeach()
  endforeach()
endfunction()
