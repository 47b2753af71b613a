// What the tests and the fuzz target see of discovery beyond its narrow header: the parts that
// judge an announcement without a daemon, and the state of this copy's own announcement.
#pragma once

#include <avahi-common/address.h>
#include <avahi-common/strlst.h>

#include "derivacion.hpp"
#include "descubrimiento.hpp"

constexpr char TIPO_SERVICIO[] = "_parlox._tcp";
constexpr char VERSION_ANUNCIO[] = "v=1.0.1";

// 1 while the announcement is registered with the daemon.
int is_Anunciado();

// -- Parts that need no daemon --

// Judges an announcement: 1 when its TXT records hold exactly one "k=" whose value is `huella`
// (the key's digest, src/derivacion.hpp; "" while it is being derived matches nothing);
// then `visible` (TAM_CAMPO_CONTACTO bytes) gets the name in display form, control, format and
// separator characters replaced and cut at a character boundary. 0 otherwise.
int Leer_Anuncio(const char *nombre, AvahiStringList *txt, const char *huella, char *visible);
// 1 for an IPv4 address another copy can be reached at: not 0.0.0.0, loopback, multicast or
// broadcast. Anything but IPv4 is refused.
int Direccion_Aceptable(const AvahiAddress *direccion);
