# cmake -DNM=<nm> -DIN=<map template> -DOUT=<map> -DOBJECTS=<a.o;b.o;...> -P zk_asio_map.cmake
# Writes the linker version script of libzk_asio: the template, with the symbols of the nested
# private contexts (names ending in _context or _ctx) found in the objects listed as local.
set(names "")
foreach(obj IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} -C --defined-only ${obj} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${obj}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line IN LISTS lines)
    # "<address> <type> <demangled name>"
    if(line MATCHES "^[0-9a-fA-F]* [A-Za-z] (.*)$")
      set(name "${CMAKE_MATCH_1}")
      if(name MATCHES "^zk::.*_(context|ctx)::" OR name MATCHES "^(typeinfo for|typeinfo name for|vtable for) zk::.*_(context|ctx)$")
        list(APPEND names "${name}")
      endif()
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
set(ZK_PRIVATE_SYMBOLS "")
foreach(name IN LISTS names)
  string(APPEND ZK_PRIVATE_SYMBOLS "      \"${name}\";\n")
endforeach()
configure_file(${IN} ${OUT}.tmp @ONLY)
# Only a changed list touches the file, so an unchanged library is not relinked for nothing.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
