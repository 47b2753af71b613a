// Finding other copies on the local network through the system's Avahi daemon: this copy's own
// announcement, and the table of copies found (encontrados.hpp). The daemon is spoken to from a
// thread of its own, so a slow or stopped daemon or system bus never holds the main loop; the table
// belongs to the main thread and changes only while it runs its loop.
#pragma once

// Said once in stdout.txt each time the daemon cannot be reached.
constexpr char AVISO_SIN_AVAHI[] = "Descubrimiento en la red no disponible: no hay servicio Avahi";

// Announces (while listening) and browses, unless the configuration turns it off. Without a
// daemon or a bus it keeps trying by itself; call once, after the listening socket is settled.
void Iniciar_Descubrimiento();
// Withdraws the announcement, stops browsing and empties the table. Never waits for the daemon.
void Parar_Descubrimiento();
// Follows the configuration, the key and the nick in use after they changed: starts, stops,
// starts again under the new key's digest or re-announces.
void Actualizar_Descubrimiento();
// The name the daemon holds for this copy's announcement ("" while none): after a collision it
// is the daemon's alternative name.
const char *Get_Nombre_Anunciado();
