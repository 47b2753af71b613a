// What an announcement of this program carries, made and read without the daemon: the service type
// and version, the name this copy announces, and the judging of another copy's announcement.
#pragma once

#include <avahi-common/address.h>
#include <avahi-common/strlst.h>

constexpr char TIPO_SERVICIO[] = "_parlox._tcp";
constexpr char VERSION_ANUNCIO[] = "v=1.0.1";
constexpr int MAX_ETIQUETA = 63;  // bytes of a DNS label, the longest announced name

// The name an announcement carries for `nombre`: display form, control, format and separator
// characters replaced, cut at a character boundary to MAX_ETIQUETA bytes; "Parlox" for an empty
// nick. `area` holds MAX_ETIQUETA + 1 bytes.
void Nombre_Para_Anuncio(const char *nombre, char *area);

// Judges an announcement: 1 when its TXT records hold exactly one "k=" whose value is `huella`
// (the key's digest, derivacion.hpp; "" while it is being derived matches nothing);
// then `visible` (TAM_CAMPO_CONTACTO bytes) gets the name in display form, control, format and
// separator characters replaced and cut at a character boundary. 0 otherwise.
int Leer_Anuncio(const char *nombre, AvahiStringList *txt, const char *huella, char *visible);
// 1 for an IPv4 address another copy can be reached at: not 0.0.0.0, loopback, multicast or
// broadcast. Anything but IPv4 is refused.
int Direccion_Aceptable(const AvahiAddress *direccion);
