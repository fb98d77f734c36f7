add_compile_options(-Wall -Wextra)
# Component descriptors are designated-initializer aggregates that name only
# the members they use; older g++ warns about every member left out.
add_compile_options(-Wno-missing-field-initializers)
if(KORVID_WERROR)
  add_compile_options(-Werror)
endif()
