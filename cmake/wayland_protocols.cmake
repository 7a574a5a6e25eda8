# velm_wayland_protocols(TARGET XML...): runs wayland-scanner on each protocol file and builds
# the glue code into TARGET. For protocol/foo.xml it writes, into the calling folder's build
# folder under protocols/, foo-client-protocol.h (what the sources include) and foo-protocol.c.
# A library passes the headers on to what links it, since its own headers and its users name
# the protocol's types; a program or module keeps them to itself.
function(velm_wayland_protocols target)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/protocols)
  file(MAKE_DIRECTORY ${gen})
  foreach(xml ${ARGN})
    get_filename_component(base ${xml} NAME_WE)
    set(header ${gen}/${base}-client-protocol.h)
    set(code ${gen}/${base}-protocol.c)
    add_custom_command(OUTPUT ${header}
      COMMAND ${VELM_WAYLAND_SCANNER} client-header ${xml} ${header}
      DEPENDS ${xml} VERBATIM)
    add_custom_command(OUTPUT ${code}
      COMMAND ${VELM_WAYLAND_SCANNER} private-code ${xml} ${code}
      DEPENDS ${xml} VERBATIM)
    target_sources(${target} PRIVATE ${header} ${code})
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
    target_include_directories(${target} PUBLIC ${gen})
  else()
    target_include_directories(${target} PRIVATE ${gen})
  endif()
endfunction()
