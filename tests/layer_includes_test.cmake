# Runs the include check on small trees, each holding one source: those that include a header
# of a layer above, in whatever form, must fail it; those that keep to their layer must pass.
# Run as: cmake -DCHECK=<layer_includes.cmake> -DWORK=<scratch folder> -P layer_includes_test.cmake
cmake_minimum_required(VERSION 3.25)

set(failures "")

# outcome: "fails" or "passes". Headers named in headers (relative to the tree) exist there.
function(expect outcome name source text headers)
  set(tree "${WORK}/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(WRITE "${tree}/${source}" "// a source\n${text}\nint x;\n")
  foreach(header ${headers})
    file(WRITE "${tree}/${header}" "#pragma once\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${err}" "${source} includes " reported)
  if(outcome STREQUAL "fails" AND (rc EQUAL 0 OR reported EQUAL -1))
    string(APPEND failures "  ${name}: not refused (${rc}) ${err}\n")
  elseif(outcome STREQUAL "passes" AND NOT rc EQUAL 0)
    string(APPEND failures "  ${name}: refused (${rc}) ${err}\n")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
  file(REMOVE_RECURSE "${tree}")
endfunction()

set(job "src/server/job.h")
expect(fails quotes src/common/a.cpp "#include \"server/job.h\"" "")
expect(fails angle_brackets src/common/a.cpp "#include <server/job.h>" "")
expect(fails two_blanks src/common/a.cpp "#include  \"server/job.h\"" "")
expect(fails no_blank src/common/a.cpp "#include<server/job.h>" "")
expect(fails blanks_after_hash src/common/a.h "#  include \"server/job.h\"" "")
expect(fails tabs src/common/a.cpp "\t#\tinclude\t<server/job.h>" "")
expect(fails trailing_comment src/common/a.cpp "#include \"server/job.h\"  // the job" "")
expect(fails relative src/common/a.cpp "#include \"../server/job.h\"" "")
expect(fails relative_existing src/common/a.cpp "#include \"../server/job.h\"" "${job}")
expect(fails dotted src/common/a.cpp "#include \"common/../server/job.h\"" "${job}")
expect(fails platform_up src/platform/a.cpp "#include <common/config.h>" "")
expect(fails tool_to_worker src/tools/bosun/a.cpp "#include \"server/job.h\"" "")
expect(fails service_to_common service/a.cpp "# include <common/config.h>" "")
expect(fails worker_to_entry src/server/a.cpp "#include \"main/register.h\"" "")

expect(passes same_layer src/server/a.cpp "#include \"server/job.h\"" "${job}")
expect(passes beside src/server/a.cpp "#include \"job.h\"" "${job}")
expect(passes below src/server/a.cpp "#include <common/config.h>\n#include \"platform/platform.h\"" "")
expect(passes system src/common/a.cpp "#include <sys/stat.h>\n#include <openssl/evp.h>" "")
expect(passes tool_own src/tools/bosun/a.cpp "#include \"tools/bosun/ctl_options.h\"" "")
expect(passes service_own service/a.cpp "#include \"warden_module.h\"" "")
expect(passes entry_to_worker src/main/a.cpp "#include  <server/job.h>" "")
# A header beside the source is the one the compiler takes, whatever else bears its path.
expect(passes beside_shadows src/common/a.cpp "#include \"server/job.h\""
  "src/common/server/job.h;${job}")

if(failures)
  message(FATAL_ERROR "the include check judged wrongly:\n${failures}")
endif()
