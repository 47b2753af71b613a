// Finding other copies on the local network through the system's Avahi daemon: this copy's own
// announcement and the table of copies found. Everything runs on the main loop; nothing waits on
// the network.
#pragma once

#include <avahi-common/address.h>
#include <avahi-common/strlst.h>

#include <cstddef>

#include "agenda.hpp"
#include "net.hpp"

constexpr int MAX_ENCONTRADOS = 100;  // announcements come from anyone: the table never grows past this
constexpr char TIPO_SERVICIO[] = "_parlox._tcp";
constexpr char VERSION_ANUNCIO[] = "v=1.0.1";
constexpr int LONG_HUELLA = 8;          // hexadecimal digits of the key's hash in the announcement
constexpr int MAX_ETIQUETA = 63;        // bytes of a DNS label, the longest announced name
constexpr int TAM_IP_ENCONTRADO = 16;   // "255.255.255.255" and the terminator

// Said once in stdout.txt each time the daemon cannot be reached.
constexpr char AVISO_SIN_AVAHI[] = "Descubrimiento en la red no disponible: no hay servicio Avahi";

struct Encontrado {
    char nombre[TAM_CAMPO_CONTACTO];  // the announced name in display form
    char ip[TAM_IP_ENCONTRADO];       // dotted-decimal IPv4
};

struct Tabla_Encontrados {
    Encontrado encontrados[MAX_ENCONTRADOS];
    int num_encontrados;  // in the order they were found
};

// Announces (while listening) and browses, unless the configuration turns it off. Without a
// daemon it keeps trying by itself; call once, after the listening socket is settled.
void Iniciar_Descubrimiento();
// Withdraws the announcement, stops browsing and empties the table.
void Parar_Descubrimiento();
// Follows the configuration and the nick in use after they changed: starts, stops or re-announces.
void Actualizar_Descubrimiento();

Tabla_Encontrados *Get_Encontrados();
// Grows by one on every change of the table; a reader compares it with the value it last saw.
unsigned Get_Cambios_Encontrados();
// 1 while the announcement is registered with the daemon.
int is_Anunciado();
// The name the daemon holds for this copy's announcement ("" while none): after a collision it
// is the daemon's alternative name.
const char *Get_Nombre_Anunciado();
// The found copies the contact book offers: not saved (same address), not connected, each address
// once. Returns how many were copied into `filas` (MAX_ENCONTRADOS of room).
int Encontrados_Para_Agenda(Agenda *agenda, Tabla_Peers *peers, Encontrado *filas);
// Index of the found copy at `ip`, its name copied into `nombre` (TAM_CAMPO_CONTACTO); -1 if none.
int Busca_Encontrado_ip(const char *ip, char *nombre);

// -- Parts that need no daemon --

// The first LONG_HUELLA lowercase hex digits of the SHA-256 of `llave`; `huella` holds LONG_HUELLA + 1.
void Huella_Llave(const char *llave, char *huella);
// The name an announcement carries for `nombre`: display form, control characters replaced, cut
// at a character boundary to MAX_ETIQUETA bytes; "Parlox" for an empty nick. `area` holds
// MAX_ETIQUETA + 1 bytes.
void Nombre_Para_Anuncio(const char *nombre, char *area);
// Judges an announcement: 1 when its TXT records hold exactly one "k=" whose value is `huella`;
// then `visible` (TAM_CAMPO_CONTACTO bytes) gets the name in display form, control characters
// replaced and cut at a character boundary. 0 otherwise.
int Leer_Anuncio(const char *nombre, AvahiStringList *txt, const char *huella, char *visible);
// 1 for an IPv4 address another copy can be reached at: not 0.0.0.0, loopback, multicast or
// broadcast. Anything but IPv4 is refused.
int Direccion_Aceptable(const AvahiAddress *direccion);
