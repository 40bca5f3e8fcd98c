# The linker of every program and library. About 140 of them are linked per
# build, most of them test programs that each pull in the large static
# libraries: with GNU ld that is about a minute of a two-core build, with
# LLVM's lld a quarter of it (gold: half). "auto" takes the fastest one the
# compiler accepts; "default" leaves the compiler's own choice.
set(KY_LINKER "auto" CACHE STRING "Linker: auto (lld, else gold, else the default), lld, gold or default")

# The fuzz build keeps the default: its few harnesses link quickly, and their
# --wrap of the common library's calls is checked with GNU ld.
if(KY_FUZZ OR KY_LINKER STREQUAL "default")
  return()
endif()

include(CheckLinkerFlag)
set(ky_linker "")
if(KY_LINKER STREQUAL "auto")
  foreach(ld lld gold)
    check_linker_flag(CXX -fuse-ld=${ld} KY_LINKER_${ld}_WORKS)
    if(KY_LINKER_${ld}_WORKS)
      set(ky_linker ${ld})
      break()
    endif()
  endforeach()
else()
  set(ky_linker ${KY_LINKER})
endif()
if(ky_linker)
  add_link_options(-fuse-ld=${ky_linker})
endif()
