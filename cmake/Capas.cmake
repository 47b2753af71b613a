# One static library per layer of src/, from the bottom up. Each sees its own folder's headers and
# those of the layers below it, and links those layers: a module that includes a header of a layer
# above it does not build, and one that calls into a layer above it does not link.
#
#   base            text helpers, the log's display of names
#   almacen         settings, contact book, group key and its derivation, history on disk
#   red             sockets, transport (TLS), peer table, connection set-up, the poll
#   descubrimiento  Avahi: this copy's announcement and the copies found
#   sala            the room: frames, reconciliation, framed links, members, who calls whom
#   interfaz        windows, their handlers, the conversation view, notices
set(PARLOX_CAPAS base almacen red descubrimiento sala interfaz)

# parlox_capas(SUFIJO [OPCIONES...]) makes parlox_<capa>SUFIJO for every layer, compiled with
# OPCIONES, and parlox_nucleoSUFIJO, which stands for all of them.
function(parlox_capas sufijo)
  set(externas_base PkgConfig::GTK2)
  set(externas_almacen PkgConfig::GNUTLS PkgConfig::SQLITE3)
  set(externas_red PkgConfig::GNUTLS)
  set(externas_descubrimiento PkgConfig::AVAHI)
  set(externas_sala)
  set(externas_interfaz PkgConfig::GTK2)
  set(debajo)
  foreach(capa ${PARLOX_CAPAS})
    set(objetivo parlox_${capa}${sufijo})
    file(GLOB fuentes CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${capa}/*.cpp)
    add_library(${objetivo} STATIC ${fuentes})
    target_include_directories(${objetivo} PUBLIC ${CMAKE_SOURCE_DIR}/src/${capa})
    target_compile_options(${objetivo} PUBLIC ${ARGN})
    target_link_libraries(${objetivo} PUBLIC ${debajo} ${externas_${capa}})
    set(debajo ${objetivo})
  endforeach()
  add_library(parlox_nucleo${sufijo} INTERFACE)
  target_link_libraries(parlox_nucleo${sufijo} INTERFACE ${debajo})
endfunction()
