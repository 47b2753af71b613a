// Finding other copies on the local network through the system's Avahi daemon: this copy's own
// announcement and the table of copies found. The daemon is spoken to from a thread of its own, so
// a slow or stopped daemon or system bus never holds the main loop; the table belongs to the main
// thread and changes only while it runs its loop.
#pragma once

#include "agenda.hpp"
#include "net.hpp"

constexpr int MAX_ENCONTRADOS = 100;  // announcements come from anyone: the table never grows past this
constexpr int TAM_IP_ENCONTRADO = 16;   // "255.255.255.255" and the terminator
constexpr int MAX_ETIQUETA = 63;        // bytes of a DNS label, the longest announced name

// Said once in stdout.txt each time the daemon cannot be reached.
constexpr char AVISO_SIN_AVAHI[] = "Descubrimiento en la red no disponible: no hay servicio Avahi";

struct Encontrado {
    char nombre[TAM_CAMPO_CONTACTO];  // the announced name in display form
    char ip[TAM_IP_ENCONTRADO];       // dotted-decimal IPv4
};

struct Tabla_Encontrados {
    Encontrado encontrados[MAX_ENCONTRADOS];
    int num_encontrados;  // in the order they were resolved, the latest last
};

// Announces (while listening) and browses, unless the configuration turns it off. Without a
// daemon or a bus it keeps trying by itself; call once, after the listening socket is settled.
void Iniciar_Descubrimiento();
// Withdraws the announcement, stops browsing and empties the table. Never waits for the daemon.
void Parar_Descubrimiento();
// Follows the configuration, the key and the nick in use after they changed: starts, stops,
// starts again under the new key's digest or re-announces.
void Actualizar_Descubrimiento();

const Tabla_Encontrados *Get_Encontrados();
// The name the daemon holds for this copy's announcement ("" while none): after a collision it
// is the daemon's alternative name.
const char *Get_Nombre_Anunciado();
// Grows by one on every change of the table; a reader compares it with the value it last saw.
unsigned Get_Cambios_Encontrados();
// The found copy at `ip` that was resolved last, its name copied into `nombre`
// (TAM_CAMPO_CONTACTO): its index, or -1 if none.
int Busca_Encontrado_ip(const char *ip, char *nombre);
// The name an announcement carries for `nombre`: display form, control, format and separator
// characters replaced, cut at a character boundary to MAX_ETIQUETA bytes; "Parlox" for an empty
// nick. `area` holds MAX_ETIQUETA + 1 bytes.
void Nombre_Para_Anuncio(const char *nombre, char *area);

// The copies found on the network that the book offers besides its entries: not saved (same
// address), not connected, and each address once, as the copy resolved there last announced it
// (an older announcement naming that address never hides a newer one). Copies into `filas`
// (MAX_ENCONTRADOS of room) in the order of `tabla`; returns how many.
int Encontrados_Para_Agenda(Agenda *agenda, Tabla_Peers *peers, const Tabla_Encontrados *tabla, Encontrado *filas);
