# Writes build_id.cpp with 16 lowercase hex digits: the commit hash (with a
# mark when the work tree differs from it), or outside a git checkout a hash
# of the configured source path and the time of the build.
execute_process(COMMAND git -C ${SRC} rev-parse HEAD
  OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
  execute_process(COMMAND git -C ${SRC} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE dirty ERROR_QUIET)
  if(dirty)
    string(SHA256 id "${head}${dirty}")
  else()
    set(id "${head}")
  endif()
else()
  string(TIMESTAMP now "%Y%m%d%H%M%S")
  string(SHA256 id "${SRC}${now}")
endif()
string(SUBSTRING "${id}" 0 16 id)
set(content "#include \"proto/build_id.h\"\nnamespace zelvo { const char* const kBuildId = \"${id}\"; }\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
